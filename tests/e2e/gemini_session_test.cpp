// The built program started with "--start gemini" against the fake Live service, with the
// microphone on and off (text input mode): the first observation, the reply's voice, the ledger,
// and a clean end when the user closes the window.

#include "e2e_support.h"

#include "support/fake_live_server.h"
#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

namespace brivane::e2e {
namespace {

using test::FakeLiveServer;

constexpr double WAIT_SECONDS = 30.0;
const char* const API_KEY = "AIza-e2e-secret-0123456789abcdefXYZ";

struct MicrophoneCase {
    const char* name;
    bool microphone_enabled;
    const char* expected_log;
};

void PrintTo(const MicrophoneCase& row, std::ostream* out)
{
    *out << "microphone " << row.name;
}

class GeminiProgramTest : public ::testing::TestWithParam<MicrophoneCase> {
protected:
    void SetUp() override
    {
        if (const std::string missing = missing_test_environment(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        test::ensure_core_application();
        ASSERT_TRUE(m_server.start());
        ASSERT_TRUE(m_display.is_open());
        m_run.use_gemini_service(m_server.base_url(), QString::fromLatin1(API_KEY));
    }

    FakeLiveServer m_server;
    Display m_display;
    ProgramRun m_run;
};

TEST_P(GeminiProgramTest, ASessionStartedFromTheCommandLineObservesAnswersAndEndsWithTheWindow)
{
    const MicrophoneCase& row = GetParam();
    const Json config {
        { "audio", { { "microphone_enabled", row.microphone_enabled } } },
        { "capture", { { "interval_seconds", 0.5 } } },
        { "budget", { { "enabled", true }, { "period", "session" }, { "limit_usd", 100.0 } } },
    };
    m_run.write_file(std::filesystem::path("gemini") / "gemini_config.json", config.dump(2));
    test::PulseRecorder monitor("monitor_out.monitor");
    ASSERT_TRUE(monitor.start());

    ASSERT_TRUE(m_run.start({ QStringLiteral("--start"), QStringLiteral("gemini") }));
    ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();
    ASSERT_TRUE(m_server.wait_for_setups(1, WAIT_SECONDS)) << m_run.standard_error();

    // The first look at the screen is one message: the image and the instruction together.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& input : m_server.realtime_inputs()) {
                if (input.contains("video")) {
                    return true;
                }
            }
            return false;
        },
        WAIT_SECONDS));
    for (const auto& input : m_server.realtime_inputs()) {
        if (input.contains("video")) {
            EXPECT_EQ(input["video"]["mimeType"], "image/jpeg");
            EXPECT_FALSE(input.value("text", "").empty()) << "the first observation carries its instruction";
            break;
        }
    }

    if (row.microphone_enabled) {
        EXPECT_TRUE(m_server.wait_for_audio_chunks(10, WAIT_SECONDS)) << "no microphone audio reached the service";
    }

    // The model's reply plays on the player's output; its usage reaches the ledger.
    test::LiveReply reply;
    reply.audio_ms = 1500;
    ASSERT_TRUE(m_server.send_reply(reply));
    EXPECT_TRUE(wait_until([&] { return monitor.loudest_rms() > 1000.0; }, WAIT_SECONDS))
        << "monitor_out: " << monitor.loudest_rms();
    if (!row.microphone_enabled) {
        EXPECT_TRUE(m_server.audio_chunks().empty()) << "text input mode opens no microphone";
    }

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();

    const Json ledger
        = Json::parse(m_run.read_file(std::filesystem::path("gemini") / "budget_usage.json"), nullptr, false);
    ASSERT_TRUE(ledger.is_object()) << "gemini/budget_usage.json is missing or damaged";
    EXPECT_GT(ledger.value("total_usd", 0.0), 0.0);
    EXPECT_EQ(ledger.value("active_session_id", "?"), "");

    const auto lines = m_run.log_lines();
    for (const char* expected : { "Gemini session starting", "Gemini session ready", row.expected_log }) {
        EXPECT_TRUE(contains_line(lines, expected)) << expected;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Gemini session stopped"), std::string::npos) << lines.back();
    EXPECT_FALSE(contains_line(lines, API_KEY));
    EXPECT_EQ(m_run.standard_error().find(API_KEY), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Microphone, GeminiProgramTest,
    ::testing::Values(MicrophoneCase { "Off", false, "Gemini microphone disabled; text input mode" },
        MicrophoneCase { "On", true, "Gemini microphone started" }),
    [](const ::testing::TestParamInfo<MicrophoneCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace brivane::e2e
