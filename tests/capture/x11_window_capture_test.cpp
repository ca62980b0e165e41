// One window grabbed from a real X server (Xvfb from scripts/test-env.sh) through the Composite
// extension: the window list, a window covered by others, moved and resized, minimised, closed
// and reopened.

#include "capture/backends/x11_window_capture_backend.h"
#include "capture/backends/x11_window_list.h"
#include "capture/capture_target.h"
#include "capture/screen_capture_worker.h"
#include "jpeg_test_support.h"
#include "support/devices/screen_painter.h"
#include "support/devices/test_window.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <xcb/xcb.h>

namespace brivane {
namespace {

constexpr std::uint32_t GAME_RED = 0xd02020;
constexpr std::uint32_t COVER_BLUE = 0x2040e0;

class X11WindowCapture : public testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "no X display: run under scripts/test-env.sh (Xvfb)";
        }
        ASSERT_TRUE(m_game.open("brivane-game", "Dungeon — 地下1階", { 200, 150, 320, 240 }, GAME_RED));
    }

    // The first listed window of the test's game program, as the window list shows it.
    static std::optional<CaptureWindowInfo> listed_game()
    {
        for (const CaptureWindowInfo& window : list_capture_windows()) {
            if (window.program == "brivane-game") {
                return window;
            }
        }
        return std::nullopt;
    }

    // The B, G, R bytes of a frame's pixel as one 0xRRGGBB value.
    static std::uint32_t rgb_at(const BgrFrameView& frame, int x, int y)
    {
        const std::uint8_t* pixel = frame.row(y) + static_cast<std::size_t>(x) * frame.bytes_per_pixel;
        return (std::uint32_t { pixel[2] } << 16) | (std::uint32_t { pixel[1] } << 8) | pixel[0];
    }

    test::TestWindow m_game;
};

TEST_F(X11WindowCapture, ListsTitledWindowsWithTheirProgramFromTheClientListOrTheRootWindow)
{
    test::TestWindow untitled;
    ASSERT_TRUE(untitled.open("brivane-untitled", "", { 0, 0, 50, 50 }, COVER_BLUE));
    const std::optional<CaptureWindowInfo> game = listed_game();
    ASSERT_TRUE(game.has_value());
    EXPECT_EQ(game->id, m_game.id());
    EXPECT_EQ(game->title, "Dungeon — 地下1階");
    EXPECT_TRUE(game->shown);
    for (const CaptureWindowInfo& window : list_capture_windows()) {
        EXPECT_NE(window.program, "brivane-untitled");
    }

    // A window manager's client list is what counts once there is one: a minimised (unmapped)
    // client is listed and marked hidden, a window it does not manage is left out.
    test::TestWindow unmanaged;
    ASSERT_TRUE(unmanaged.open("brivane-unmanaged", "Tooltip", { 0, 0, 50, 50 }, COVER_BLUE));
    xcb_connection_t* connection = m_game.connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const char name[] = "_NET_CLIENT_LIST";
    xcb_intern_atom_reply_t* atom
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(atom, nullptr);
    const xcb_window_t clients[] = { m_game.id() };
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_WINDOW, 32, 1, clients);
    m_game.hide();
    const std::vector<CaptureWindowInfo> managed = list_capture_windows();
    xcb_delete_property(connection, root, atom->atom);
    std::free(atom);
    m_game.show();
    ASSERT_EQ(managed.size(), 1U);
    EXPECT_EQ(managed[0].id, m_game.id());
    EXPECT_FALSE(managed[0].shown);
}

TEST_F(X11WindowCapture, ACoveredWindowStillYieldsItsOwnPixelsAndIsFollowedWhenMovedAndResized)
{
    X11WindowCaptureBackend backend(CaptureWindowRef { "brivane-game", "Dungeon — 地下1階" });
    std::string error;
    ASSERT_TRUE(backend.open(0, error)) << error;

    // Another program's window over all of the game.
    test::TestWindow cover;
    ASSERT_TRUE(cover.open("brivane-chat", "Chat", { 100, 100, 600, 400 }, COVER_BLUE));
    GrabResult grab = backend.grab();
    ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
    EXPECT_EQ(grab.frame.width, 320);
    EXPECT_EQ(grab.frame.height, 240);
    EXPECT_EQ(rgb_at(grab.frame, 160, 120), GAME_RED);
    EXPECT_EQ(rgb_at(grab.frame, 319, 239), GAME_RED);

    // The game draws while covered.
    m_game.fill(0x20c040);
    grab = backend.grab();
    ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
    EXPECT_EQ(rgb_at(grab.frame, 10, 10), 0x20c040U);

    m_game.place({ 700, 400, 400, 300 });
    m_game.fill(0xe0e020);
    for (int round = 0; round < 2; ++round) { // the pixmap of each grab is a new one
        grab = backend.grab();
        ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
        EXPECT_EQ(grab.frame.width, 400);
        EXPECT_EQ(grab.frame.height, 300);
        EXPECT_EQ(rgb_at(grab.frame, 399, 299), 0xe0e020U);
    }
    backend.close();
    backend.close();
}

TEST_F(X11WindowCapture, AMinimisedOrClosedWindowIsMissingAndFoundAgainByProgramAndTitle)
{
    test::TestWindow other_game_window;
    ASSERT_TRUE(other_game_window.open("brivane-game", "Launcher", { 0, 0, 100, 80 }, COVER_BLUE));
    X11WindowCaptureBackend backend(CaptureWindowRef { "brivane-game", "Dungeon — 地下1階" });
    std::string error;
    ASSERT_TRUE(backend.open(0, error)) << error;
    ASSERT_EQ(backend.grab().status, GrabStatus::frame);

    m_game.hide();
    EXPECT_EQ(backend.grab().status, GrabStatus::target_missing);
    m_game.show();
    GrabResult grab = backend.grab();
    ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
    EXPECT_EQ(rgb_at(grab.frame, 5, 5), GAME_RED);

    // Closed: the launcher of the same program is taken until the game's own title is back.
    m_game.close();
    grab = backend.grab();
    EXPECT_EQ(grab.status, GrabStatus::target_missing);
    grab = backend.grab();
    ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
    EXPECT_EQ(grab.frame.width, 100);
    other_game_window.close();
    EXPECT_EQ(backend.grab().status, GrabStatus::target_missing);
    EXPECT_EQ(backend.grab().status, GrabStatus::target_missing);

    ASSERT_TRUE(m_game.open("brivane-game", "Dungeon — 地下1階", { 50, 60, 200, 100 }, 0x808000));
    grab = backend.grab();
    ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
    EXPECT_EQ(grab.frame.width, 200);
    EXPECT_EQ(rgb_at(grab.frame, 100, 50), 0x808000U);
}

TEST_F(X11WindowCapture, TheWorkerPausesWhileTheWindowIsGoneAndSaysSo)
{
    std::mutex mutex;
    std::vector<CaptureFrame> frames;
    std::vector<CaptureTargetState> states;
    std::vector<std::string> errors;
    std::vector<std::string> statuses;
    ScreenCaptureCallbacks callbacks;
    callbacks.on_status = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        statuses.push_back(line);
    };
    callbacks.on_frame = [&](const CaptureFrame& frame) {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
    };
    callbacks.on_error = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        errors.push_back(line);
    };
    callbacks.on_target_state = [&](CaptureTargetState state) {
        std::lock_guard lock(mutex);
        states.push_back(state);
    };
    const auto frame_count = [&] {
        std::lock_guard lock(mutex);
        return frames.size();
    };
    const auto state_count = [&] {
        std::lock_guard lock(mutex);
        return states.size();
    };

    ScreenCaptureOptions options;
    options.interval_seconds = 0.5;
    options.target.kind = CaptureTargetKind::window;
    options.target.window = { "brivane-game", "Dungeon — 地下1階" };
    ScreenCaptureWorker worker(options, callbacks);
    worker.start();
    ASSERT_TRUE(test::wait_until([&] { return frame_count() == 1; })) << testing::PrintToString(errors);

    m_game.close();
    ASSERT_TRUE(test::wait_until([&] { return state_count() == 1; }));
    const std::size_t frames_when_lost = frame_count();
    // Much brighter than before, so the change gate lets it through.
    ASSERT_TRUE(m_game.open("brivane-game", "Dungeon — 地下1階", { 10, 10, 640, 360 }, 0xa0f0a0));
    ASSERT_TRUE(test::wait_until([&] { return state_count() == 2 && frame_count() == frames_when_lost + 1; }))
        << testing::PrintToString(statuses);
    worker.stop();

    std::lock_guard lock(mutex);
    EXPECT_EQ(frames_when_lost, 1U);
    EXPECT_EQ(states, (std::vector<CaptureTargetState> { CaptureTargetState::window_missing,
                          CaptureTargetState::capturing }));
    const test::DecodedJpeg back = test::decode_jpeg(frames.back().jpeg_bytes);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 360);
    EXPECT_NEAR(back.rgb[0], 0xa0, 8); // the new window's colour, not the red of the one before
    EXPECT_NEAR(back.rgb[1], 0xf0, 8);
    EXPECT_TRUE(errors.empty());
}

} // namespace
} // namespace brivane
