// The capture target's pure rules: which listed window is the chosen one, which part of a grab a
// region keeps, and how the target is read from and written to a settings section.

#include "capture/capture_target.h"
#include "capture/capture_target_settings.h"
#include "jpeg_test_support.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(CaptureTarget, FindsTheWindowBySameProgramAndTitleThenByProgramAlone)
{
    const std::vector<CaptureWindowInfo> windows {
        { 1, "obs", "OBS 30.0 - Scenes", true },
        { 2, "Game.exe", "Game — Menu", true },
        { 3, "game.exe", "Game — Level 2", false },
        { 4, "Game.exe", "Game — Level 2", true },
        { 5, "chromium", "Game — Level 2", true },
    };
    struct Case {
        CaptureWindowRef wanted;
        std::uint64_t expected; // 0: none
    };
    const Case cases[] = {
        { { "game.exe", "Game — Level 2" }, 4 }, // exact, the shown one before the minimised one
        { { "GAME.EXE", "Game — Level 3" }, 2 }, // the title moved on: the program alone
        { { "chromium", "Game — Level 2" }, 5 },
        { { "firefox", "Game — Level 2" }, 0 }, // another program's title is not enough
        { { "", "OBS 30.0 - Scenes" }, 0 },
        { { "", "" }, 0 },
    };
    for (const Case& c : cases) {
        const CaptureWindowInfo* found = find_capture_window(windows, c.wanted);
        EXPECT_EQ(found != nullptr ? found->id : 0, c.expected) << c.wanted.program << " / " << c.wanted.title;
    }
    // Titles are kept as the settings keep them, so a stored title compares equal to a listed one.
    EXPECT_EQ(normalised_window_title("\u3000 Game — 1 \n"), "Game — 1");
    std::string long_title;
    for (int i = 0; i < 600; ++i) {
        long_title += "題";
    }
    EXPECT_EQ(normalised_window_title(long_title), long_title.substr(0, MAX_WINDOW_TITLE_TEXT * 3));

    // Only a minimised window of the program: it is the one (and the grabber reports it missing).
    const std::vector<CaptureWindowInfo> minimised { { 7, "game.exe", "Game", false } };
    EXPECT_EQ(find_capture_window(minimised, { "game.exe", "Other" }), &minimised[0]);
}

TEST(CaptureTarget, ARegionBorrowsItsPartOfTheFrameCutAtTheEdges)
{
    BgrFrame frame = test::solid(200, 100, 0, 0, 0, 4);
    *frame.pixel(50, 20) = 77;
    *frame.pixel(199, 99) = 99;
    struct Case {
        CaptureRegion region;
        int x, y, width, height; // the expected part; width 0: nothing
    };
    const Case cases[] = {
        { { 50, 20, 80, 60 }, 50, 20, 80, 60 },
        { { 150, 50, 800, 600 }, 150, 50, 50, 50 }, // past the right and bottom edges
        { { 0, 0, 200, 100 }, 0, 0, 200, 100 },
        { { 200, 0, 16, 16 }, 0, 0, 0, 0 }, // just outside
        { { 0, 5000, 16, 16 }, 0, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        const BgrFrameView part = crop_to_region(frame.view(), c.region);
        SCOPED_TRACE(testing::Message() << c.region.x << "," << c.region.y);
        if (c.width == 0) {
            EXPECT_FALSE(part.is_valid());
            continue;
        }
        ASSERT_TRUE(part.is_valid());
        EXPECT_EQ(part.width, c.width);
        EXPECT_EQ(part.height, c.height);
        EXPECT_EQ(part.row_stride_bytes, frame.view().row_stride_bytes);
        EXPECT_EQ(part.data, frame.pixel(c.x, c.y));
        EXPECT_EQ(part.row(c.height - 1) + (c.width - 1) * 4, frame.pixel(c.x + c.width - 1, c.y + c.height - 1));
    }
}

TEST(CaptureTarget, IsReadFromASettingsSectionKeyByKey)
{
    struct Case {
        const char* section; // JSON
        CaptureTarget expected;
    };
    const CaptureTarget defaults;
    const Case cases[] = {
        { R"({})", defaults }, // a file from before targets: the whole monitor
        { R"({"target": "Window", "window_program": " game.exe ", "window_title": "Game"})",
            { CaptureTargetKind::window, { "game.exe", "Game" }, defaults.region } },
        { R"({"target": "screen", "region_x": 10})",
            { CaptureTargetKind::monitor, {}, { 10, 0, defaults.region.width, defaults.region.height } } },
        { R"({"target": "region", "region_x": -4, "region_y": "30", "region_width": 2, "region_height": 1e9})",
            { CaptureTargetKind::region, {}, { 0, 30, MIN_REGION_EDGE, MAX_REGION_COORDINATE } } },
        { R"({"target": 3, "window_program": ["x"], "window_title": "  "})", defaults },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_capture_target(Json::parse(c.section)), c.expected) << c.section;
    }

    const CaptureTarget chosen { CaptureTargetKind::region, { "obs", "配信" }, { 1, 2, 800, 600 } };
    Json section = Json::object();
    write_capture_target(chosen, section);
    EXPECT_EQ(read_capture_target(section), chosen);
}

} // namespace
} // namespace brivane
