#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brivane {

struct VisionEvent {
    std::string event;
    int importance = 0; // 0 to 100
    bool should_comment = false;
    std::string summary; // Japanese
};

// A conservative rating of a screen change from its score alone; the picture is never inspected
// (the model sees the picture itself). Stateless.
class HeuristicVisionAnalyzer {
public:
    // `frame` is accepted for the callers' convenience and ignored.
    [[nodiscard]] VisionEvent analyze(
        std::span<const std::uint8_t> frame, double diff_score, bool is_initial = false) const;
};

// Importance of a change score: score × 360 truncated, clamped to 0 to 100 (the score is first
// clamped to 0.0 to 1.0). Shared with the capture worker's event naming.
[[nodiscard]] int importance_for_score(double diff_score);

} // namespace brivane
