// A Stop while a sound device is slow to wake (a Bluetooth headset): the window's thread never
// waits for the device. The program runs a GPT session against the fake service with every
// PortAudio stream start held by a preloaded stand-in until the test lets it go; the session's
// start is caught inside that device start. Requests to the running copy, which its window's
// thread answers, must be answered while the device is still held: the stop's slow part runs on
// the session's own thread.

#include "e2e_support.h"

#include "support/fake_realtime_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brivane::e2e {
namespace {

using test::FakeRealtimeServer;

constexpr double WAIT_SECONDS = 30.0; // sanitizer builds on a loaded machine start slowly

TEST(SlowDevice, RequestsToTheRunningCopyAreAnsweredWhileAStopWaitsForTheDevice)
{
    if (const std::string missing = missing_test_environment(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    test::ensure_core_application();
    FakeRealtimeServer server;
    ASSERT_TRUE(server.start());
    Display display;
    ASSERT_TRUE(display.is_open());

    ProgramRun first;
    first.use_gpt_service(server.base_url(), QStringLiteral("sk-e2e-slow-device"));
    const std::filesystem::path held = first.home() / "device-held";
    const std::filesystem::path release = first.home() / "device-release";
    first.set_environment(QStringLiteral("LD_PRELOAD"), QStringLiteral(SLOW_DEVICE_SHIM));
    // The stand-in comes before the sanitizer's runtime in the list of loaded libraries.
    const QString sanitizer_options = qEnvironmentVariable("ASAN_OPTIONS");
    first.set_environment(QStringLiteral("ASAN_OPTIONS"),
        sanitizer_options + (sanitizer_options.isEmpty() ? "" : ":") + QStringLiteral("verify_asan_link_order=0"));
    first.set_environment(QStringLiteral("BRIVANE_SLOW_DEVICE_HELD"), QString::fromStdString(held.string()));
    first.set_environment(QStringLiteral("BRIVANE_SLOW_DEVICE_RELEASE"), QString::fromStdString(release.string()));
    const auto let_the_device_go = [&release] { std::ofstream(release).put('\n'); };

    ASSERT_TRUE(first.start({ QStringLiteral("--start"), QStringLiteral("gpt") }));
    ASSERT_TRUE(first.wait_for_window(display, WAIT_SECONDS).has_value()) << first.standard_error();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(held); }, WAIT_SECONDS))
        << "no device start was held: " << first.standard_error();

    auto request = [&](const QStringList& arguments) {
        ProgramRun second;
        second.set_environment(QStringLiteral("AI_BRIVANE_HOME"), QString::fromStdString(first.home().string()));
        EXPECT_TRUE(second.start(arguments));
        const int status = second.wait_for_exit(WAIT_SECONDS);
        return std::make_pair(status, second.standard_error());
    };
    // Both are answered by the window's thread while the device is still held.
    const auto [stop_status, stop_error] = request({ QStringLiteral("--stop") });
    const auto [mic_status, mic_error] = request({ QStringLiteral("--mic"), QStringLiteral("toggle") });
    const bool still_held = !std::filesystem::exists(release);
    let_the_device_go();
    EXPECT_TRUE(still_held);
    EXPECT_EQ(stop_status, 0) << stop_error;
    EXPECT_EQ(mic_status, 0) << mic_error;

    // Once the device is there, the stop ends as usual and the program goes on.
    EXPECT_TRUE(first.wait_for_log_line("Session stopped", WAIT_SECONDS)) << first.standard_error();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.close_and_wait(display, WAIT_SECONDS), 0) << first.standard_error();
}

} // namespace
} // namespace brivane::e2e
