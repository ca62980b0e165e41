// How a stream's pieces are laid on the timeline from their time stamps.
#include "audio/stream_timeline.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivane {
namespace {

constexpr int RATE = 16000;
constexpr std::int64_t PIECE = 640; // 40 ms

TEST(StreamTimelineTest, PiecesFollowEachOtherDespiteWobblingStamps)
{
    StreamTimeline timeline(RATE);
    // Stamps off by up to 5 ms either way, and one 25 ms late.
    const std::vector<std::int64_t> wobble = { 0, 80, -60, 40, -80, 400, 0, -40, 60, 20 };
    for (std::size_t k = 0; k < wobble.size(); ++k) {
        const auto seamless = static_cast<std::int64_t>(k) * PIECE;
        EXPECT_EQ(timeline.place(seamless + wobble[k], PIECE), seamless) << "piece " << k;
    }
}

TEST(StreamTimelineTest, AJumpIsFollowedFromItsSecondPieceAndALastingOffsetInSteps)
{
    StreamTimeline timeline(RATE);
    EXPECT_EQ(timeline.place(1000, PIECE), 1000);
    // The device paused for 100 ms: from the second piece that shows it, pieces are where their
    // stamps say.
    EXPECT_EQ(timeline.place(1000 + PIECE + 1600, PIECE), 1000 + PIECE);
    EXPECT_EQ(timeline.place(1000 + 2 * PIECE + 1600, PIECE), 1000 + 2 * PIECE + 1600);
    // Backwards too.
    std::int64_t stamp = 1000;
    timeline.place(stamp - PIECE, PIECE);
    EXPECT_EQ(timeline.place(stamp, PIECE), stamp);

    // Every stamp 35 ms later than the pieces before suggest: within a few pieces the timeline
    // moves by about that much, without a jump.
    std::int64_t moved_by = 0;
    for (int k = 1; k <= 30; ++k) {
        stamp += PIECE;
        moved_by = timeline.place(stamp + 560, PIECE) - stamp;
        EXPECT_LE(moved_by, 560);
    }
    EXPECT_GT(moved_by, 560 - static_cast<std::int64_t>(StreamTimeline::OFFSET_SECONDS * RATE) - 1);
}

} // namespace
} // namespace brivane
