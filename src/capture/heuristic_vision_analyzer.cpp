#include "capture/heuristic_vision_analyzer.h"

#include <algorithm>
#include <cmath>

namespace brivane {

namespace {

// A score of 1.0 would give 360: anything from 100/360 up is already the most important.
constexpr double IMPORTANCE_PER_SCORE = 360.0;
constexpr int MAJOR_IMPORTANCE = 78;
constexpr int CHANGE_IMPORTANCE = 42;

} // namespace

int importance_for_score(double diff_score)
{
    if (!(diff_score >= 0.0)) { // negative or NaN
        diff_score = 0.0;
    }
    diff_score = std::min(diff_score, 1.0);
    const double scaled = std::trunc(diff_score * IMPORTANCE_PER_SCORE);
    return std::clamp(static_cast<int>(scaled), 0, 100);
}

VisionEvent HeuristicVisionAnalyzer::analyze(
    std::span<const std::uint8_t> /*frame*/, double diff_score, bool is_initial) const
{
    if (is_initial) {
        return VisionEvent { "initial_frame", 0, false, "セッション開始時の基準フレーム" };
    }
    const int importance = importance_for_score(diff_score);
    if (importance >= MAJOR_IMPORTANCE) {
        return VisionEvent { "major_screen_change", importance, true, "ゲーム画面に大きな変化がありました" };
    }
    if (importance >= CHANGE_IMPORTANCE) {
        return VisionEvent { "screen_change", importance, false, "ゲーム画面に変化がありました" };
    }
    return VisionEvent { "minor_screen_change", importance, false, "小さな画面変化" };
}

} // namespace brivane
