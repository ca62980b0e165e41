// The built program looking at one window or at a region of the screen: with the game's window
// covered by another program's window the images at the fake service show the game, a closed
// game window pauses sending, and a region of 800 × 600 is sent with its own shape.

#include "e2e_support.h"

#include "support/devices/screen_painter.h"
#include "support/devices/test_window.h"
#include "support/fake_realtime_server.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

namespace brivane::e2e {
namespace {

using test::FakeRealtimeServer;

// A long deadline for each wait on the started program, its window and the server.
constexpr double WAIT_SECONDS = 30.0;
// The game's and the cover's colours are far apart, so one pixel shows which window the image
// holds.
constexpr std::uint32_t GAME_GREEN = 0x30c050;
constexpr std::uint32_t COVER_BLUE = 0x2040e0;

class CaptureTargetProgramTest : public ::testing::Test {
protected:
    // Without the needed environment the test is skipped. The server starts before the program is
    // pointed at its URL with a test key.
    void SetUp() override
    {
        if (const std::string missing = missing_test_environment(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        test::ensure_core_application();
        ASSERT_TRUE(m_server.start());
        ASSERT_TRUE(m_display.is_open());
        m_run.use_gpt_service(m_server.base_url(), QStringLiteral("sk-e2e-capture-0123456789"));
    }

    // The microphone, unprompted comments and budget stops are kept out of the way: the budget is
    // per session with a high limit. An interval of 0.5 s, set in the caller's capture object,
    // makes images come quickly.
    void start_with_capture(const Json& capture)
    {
        Json config {
            { "audio", { { "microphone_enabled", false } } },
            { "ai", { { "proactive_enabled", false } } },
            { "capture", capture },
            { "budget", { { "enabled", true }, { "period", "session" }, { "limit_usd", 100.0 } } },
        };
        config["capture"]["interval_seconds"] = 0.5;
        m_run.write_file("config.json", config.dump(2));
        ASSERT_TRUE(m_run.start({ QStringLiteral("--start"), QStringLiteral("gpt") }));
        ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();
    }

    // Each conversation.item.create carries one image, which image_of_item decodes.
    [[nodiscard]] std::vector<Json> images() const { return of_type(m_server.received(), "conversation.item.create"); }

    FakeRealtimeServer m_server;
    Display m_display;
    ProgramRun m_run;
};

TEST_F(CaptureTargetProgramTest, ACoveredGameWindowIsSeenAndAClosedOnePausesSending)
{
    test::ScreenPainter screen;
    ASSERT_TRUE(screen.open());
    screen.fill(0x505050);
    test::TestWindow game;
    ASSERT_TRUE(game.open("brivane-e2e-game", "Brivane Quest", { 200, 150, 640, 360 }, GAME_GREEN));
    test::TestWindow chat;
    // The chat window spans 100–1100 by 100–700, which covers the whole game window at 200–840 by
    // 150–510. An image that is all green shows the game window itself was read, not the screen.
    ASSERT_TRUE(chat.open("brivane-e2e-chat", "Stream chat", { 100, 100, 1000, 600 }, COVER_BLUE));

    start_with_capture(
        { { "target", "window" }, { "window_program", "brivane-e2e-game" }, { "window_title", "Brivane Quest" } });
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.create", 1, WAIT_SECONDS)) << m_run.standard_error();
    const QImage first = image_of_item(images().front());
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.width(), 640);
    EXPECT_EQ(first.height(), 360);
    // The centre and two points near opposite corners of the 640 × 360 image.
    for (const QPoint point : { QPoint(320, 180), QPoint(5, 5), QPoint(634, 354) }) {
        EXPECT_TRUE(near_colour(first.pixel(point), GAME_GREEN)) << std::hex << first.pixel(point);
    }

    game.close();
    ASSERT_TRUE(m_run.wait_for_log_line("Capture window not found; sending paused", WAIT_SECONDS));
    // The count when the window is lost; the next wait needs an image beyond it.
    const std::size_t sent_while_open = images().size();
    // Back under its name, brighter: it is found again and its new picture goes out.
    ASSERT_TRUE(game.open("brivane-e2e-game", "Brivane Quest", { 300, 200, 400, 300 }, 0xf0f0a0));
    chat.raise();
    ASSERT_TRUE(m_run.wait_for_log_line("Capture window found; sending resumed", WAIT_SECONDS));
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.create", sent_while_open + 1, WAIT_SECONDS));
    const QImage back = image_of_item(images().back());
    EXPECT_EQ(back.width(), 400);
    // (200, 150) is the centre of the 400 × 300 image.
    EXPECT_TRUE(near_colour(back.pixel(200, 150), 0xf0f0a0)) << std::hex << back.pixel(200, 150);
    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
}

TEST_F(CaptureTargetProgramTest, ARegionOfTheScreenIsSentWithItsOwnShape)
{
    test::ScreenPainter screen;
    ASSERT_TRUE(screen.open());
    screen.fill(0x404040);
    start_with_capture({ { "target", "region" }, { "region_x", 100 }, { "region_y", 50 }, { "region_width", 800 },
        { "region_height", 600 } });
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.create", 1, WAIT_SECONDS)) << m_run.standard_error();
    // The program's own window may have opened over the region: paint the region above it.
    screen.fill(100, 50, 800, 600, 0xe0a020);
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.create", 2, WAIT_SECONDS));
    const QImage image = image_of_item(images().back());
    ASSERT_FALSE(image.isNull());
    // 800 × 600 keeps a 4:3 shape, so the width times 3 equals the height times 4.
    EXPECT_EQ(image.width() * 3, image.height() * 4);
    EXPECT_EQ(image.width(), 800);
    // Points 2 or 3 pixels in from two corners must be the painted colour, not the grey outside
    // the region.
    for (const QPoint point : { QPoint(2, 2), QPoint(797, 597) }) { // its corners, not the grey around it
        EXPECT_TRUE(near_colour(image.pixel(point), 0xe0a020)) << std::hex << image.pixel(point);
    }
    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
}

} // namespace
} // namespace brivane::e2e
