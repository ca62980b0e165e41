// The built program on a Wayland desktop: its window runs through XWayland (here the test X
// display), and a GPT session sees the headless Wayland output through the desktop's screen-cast
// portal. The images at the fake service show the colours painted on the output, the permission
// to share again is kept, and the log says the portal was used.

#include "e2e_support.h"

#include "support/fake_realtime_server.h"
#include "support/wayland/wayland_desktop.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

namespace brivane::e2e {
namespace {

using test::FakeRealtimeServer;

constexpr double WAIT_SECONDS = 30.0;
// Far apart in brightness: the change detector looks at grey levels, and two colours of one
// brightness would be no change to it.
constexpr std::uint32_t FIRST_COLOUR = 0x203070;
constexpr std::uint32_t SECOND_COLOUR = 0xf0e060;

// The picture is `rgb` near its corners and at its centre.
bool shows(const QImage& image, std::uint32_t rgb)
{
    for (const QPoint point : { QPoint(2, 2), QPoint(image.width() / 2, image.height() / 2),
             QPoint(image.width() - 3, image.height() - 3) }) {
        if (!near_colour(image.pixel(point), rgb)) {
            return false;
        }
    }
    return true;
}

TEST(WaylandCaptureProgram, AGptSessionSeesThePaintedOutputThroughThePortal)
{
    if (const std::string missing = missing_test_environment(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const test::WaylandDesktop desktop;
    BRIVANE_REQUIRE_WAYLAND_DESKTOP(desktop);
    test::ensure_core_application();
    FakeRealtimeServer server;
    ASSERT_TRUE(server.start());
    Display display;
    ASSERT_TRUE(display.is_open());
    ProgramRun run;
    run.use_gpt_service(server.base_url(), QStringLiteral("sk-e2e-wayland-0123456789"));
    const QProcessEnvironment session = desktop.environment(QProcessEnvironment());
    for (const QString& name : session.keys()) {
        run.set_environment(name, session.value(name));
    }
    ASSERT_EQ(desktop.paint(FIRST_COLOUR), QString());

    const Json config {
        { "audio", { { "microphone_enabled", false } } },
        { "ai", { { "proactive_enabled", false } } },
        { "capture", { { "interval_seconds", 0.5 } } },
        { "budget", { { "enabled", true }, { "period", "session" }, { "limit_usd", 100.0 } } },
    };
    run.write_file("config.json", config.dump(2));
    ASSERT_TRUE(run.start({ QStringLiteral("--start"), QStringLiteral("gpt") }));
    ASSERT_TRUE(run.wait_for_window(display, WAIT_SECONDS)) << run.standard_error();
    ASSERT_TRUE(run.wait_for_log_line("Screen capture started (portal)", WAIT_SECONDS)) << run.standard_error();
    ASSERT_TRUE(server.wait_for_received("conversation.item.create", 1, WAIT_SECONDS)) << run.standard_error();
    const QImage first = image_of_item(of_type(server.received(), "conversation.item.create").front());
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(shows(first, FIRST_COLOUR));
    EXPECT_EQ(first.width() * desktop.height(), first.height() * desktop.width()) << "the whole output's shape";

    // A change after the stream opened reaches the service too.
    const std::size_t before = of_type(server.received(), "conversation.item.create").size();
    ASSERT_EQ(desktop.paint(SECOND_COLOUR), QString());
    ASSERT_TRUE(server.wait_for_received("conversation.item.create", before + 1, WAIT_SECONDS));
    // A frame of the compositor's grey may come between the two pictures.
    EXPECT_TRUE(test::wait_until(
        [&] {
            return shows(image_of_item(of_type(server.received(), "conversation.item.create").back()), SECOND_COLOUR);
        },
        WAIT_SECONDS));
    EXPECT_FALSE(run.read_file("screencast_token").empty()) << "the permission to share again was not kept";
    EXPECT_EQ(run.close_and_wait(display, WAIT_SECONDS), 0) << run.standard_error();
}

} // namespace
} // namespace brivane::e2e
