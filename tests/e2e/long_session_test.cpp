// An evening's scheduled reconnects, run through the whole program: the fake Live service ends the
// connection with goAway and then a close, as the real one does every ten minutes or so, here as
// often as the program resumes at once (a server that gives notice sooner gets the delays of a
// failure instead). Each time the program must resume at once with the newest handle, never
// falling back on the growing retry delays, and the companion must still be heard on the
// player's output after every resume.

#include "e2e_support.h"

#include "common/clock.h"
#include "net/reconnect_policy.h"
#include "support/devices/pulse_recorder.h"
#include "support/fake_live_server.h"
#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace brivane::e2e {
namespace {

using test::FakeLiveServer;

constexpr double WAIT_SECONDS = 30.0;
constexpr int CYCLES = 8;
// From a connection's readiness to the next goAway: just over the program's shortest time between
// two immediate resumes, which it counts from the resume, before the readiness.
constexpr double SECONDS_BETWEEN_GO_AWAYS = IMMEDIATE_RESUME_SPACING_SECONDS + 0.5;
const char* const API_KEY = "AIza-e2e-evening-0123456789abcdefXYZ";

TEST(LongSessionTest, ScheduledGoAwaysResumeAtOnceWithTheNewestHandleAndTheCompanionIsStillHeard)
{
    if (const std::string missing = missing_test_environment(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    test::ensure_core_application();
    FakeLiveServer server;
    ASSERT_TRUE(server.start());
    Display display;
    ASSERT_TRUE(display.is_open());
    ProgramRun run;
    run.use_gemini_service(server.base_url(), QString::fromLatin1(API_KEY));
    run.write_file(std::filesystem::path("gemini") / "gemini_config.json",
        Json { { "audio", { { "microphone_enabled", true } } }, { "capture", { { "enabled", false } } },
            { "ai", { { "proactive_enabled", false } } }, { "budget", { { "enabled", false } } } }
            .dump(2));
    test::PulseRecorder monitor("monitor_out.monitor");
    ASSERT_TRUE(monitor.start());

    ASSERT_TRUE(run.start({ QStringLiteral("--start"), QStringLiteral("gemini") }));
    ASSERT_TRUE(run.wait_for_window(display, WAIT_SECONDS)) << run.standard_error();

    const auto log_tail = [&] {
        const auto lines = run.log_lines();
        std::string tail;
        for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) {
            tail += lines[i] + "\n";
        }
        return tail;
    };

    std::vector<double> gaps;
    double closed_at = 0.0;
    for (int cycle = 1; cycle <= CYCLES; ++cycle) {
        SCOPED_TRACE("connection " + std::to_string(cycle));
        ASSERT_TRUE(server.wait_for_setups(static_cast<std::size_t>(cycle), WAIT_SECONDS)) << log_tail();
        const double ready_at = monotonic_seconds();
        if (cycle > 1) {
            gaps.push_back(ready_at - closed_at);
            const auto setups = server.setups();
            const std::string expected = "handle-" + std::to_string(cycle - 1);
            EXPECT_EQ(setups.back()["sessionResumption"].value("handle", ""), expected)
                << "the resume does not carry the newest handle";
        }

        // A reply started on this connection reaches the player's ears.
        const double reply_at = monotonic_seconds();
        test::LiveReply reply;
        reply.audio_ms = 800;
        ASSERT_TRUE(server.send_reply(reply));
        EXPECT_TRUE(wait_until([&] { return monitor.loudest_rms(reply_at) > 1000.0; }, WAIT_SECONDS))
            << "the reply after resume " << cycle - 1 << " was not heard";
        ASSERT_TRUE(server.send_resumption_update("handle-" + std::to_string(cycle)));
        if (cycle == CYCLES) {
            break;
        }
        // The service's schedule: the next goAway comes that long after the connection was ready.
        (void)wait_until(
            [&] { return monotonic_seconds() >= ready_at + SECONDS_BETWEEN_GO_AWAYS; }, SECONDS_BETWEEN_GO_AWAYS + 1.0);
        // The notice, then the close it announced (the real service waits out the time left).
        ASSERT_TRUE(server.send_go_away("1s"));
        ASSERT_TRUE(wait_until(
            [&] {
                const auto lines = run.log_lines();
                return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                    return line.find("接続終了の予告") != std::string::npos;
                }) >= cycle;
            },
            WAIT_SECONDS));
        closed_at = monotonic_seconds();
        ASSERT_TRUE(server.close_connection(1000));
    }

    EXPECT_EQ(run.close_and_wait(display, WAIT_SECONDS), 0) << run.standard_error();

    std::string figures;
    for (const double gap : gaps) {
        figures += std::to_string(static_cast<int>(gap * 1000.0)) + " ";
    }
    std::printf("gaps from the close to the next setup (ms): %s(largest %d)\n", figures.c_str(),
        gaps.empty() ? 0 : static_cast<int>(*std::max_element(gaps.begin(), gaps.end()) * 1000.0));
    RecordProperty(
        "largest_gap_ms", gaps.empty() ? 0 : static_cast<int>(*std::max_element(gaps.begin(), gaps.end()) * 1000.0));

    const auto lines = run.log_lines();
    // Every resume was immediate: no retry delay was ever scheduled.
    EXPECT_FALSE(contains_line(lines, "秒後にやり直します"));
    EXPECT_FALSE(contains_line(lines, API_KEY));
}

} // namespace
} // namespace brivane::e2e
