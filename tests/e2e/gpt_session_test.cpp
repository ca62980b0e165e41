// The built program started with "--start gpt" against the fake Realtime service: voice in from the
// test microphone, the screen out as images, the model's voice on both outputs, barge-in, the
// budget stop, and a clean end when the user closes the window.

#include "e2e_support.h"

#include "support/fake_realtime_server.h"
#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <cmath>
#include <cstring>
#include <numbers>

namespace brivane::e2e {
namespace {

using test::FakeRealtimeServer;

constexpr double WAIT_SECONDS = 30.0; // sanitizer builds on a loaded machine start slowly
const char* const API_KEY = "sk-e2e-secret-0123456789abcdefXYZ";

std::string loud_tone(double seconds)
{
    const auto samples = static_cast<std::size_t>(seconds * 24000);
    std::string pcm(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        const auto value = static_cast<std::int16_t>(12000 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 24000.0));
        std::memcpy(pcm.data() + 2 * i, &value, 2);
    }
    return pcm;
}

class GptProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = missing_test_environment(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        test::ensure_core_application();
        ASSERT_TRUE(m_server.start());
        ASSERT_TRUE(m_display.is_open());
        m_run.use_gpt_service(m_server.base_url(), QString::fromLatin1(API_KEY));
    }

    // Settings for a lively session: frequent looks, no unprompted comments (they would play
    // replies of their own), a generous budget, both outputs on.
    Json session_config(const std::string& obs_device) const
    {
        return Json {
            { "audio", { { "obs_output_device", obs_device }, { "obs_output_enabled", true } } },
            { "ai", { { "proactive_enabled", false } } },
            { "capture", { { "interval_seconds", 0.5 } } },
            { "budget", { { "enabled", true }, { "period", "session" }, { "limit_usd", 100.0 } } },
        };
    }

    FakeRealtimeServer m_server;
    Display m_display;
    ProgramRun m_run;
};

TEST_F(GptProgramTest, ASessionStartedFromTheCommandLineTalksSeesAndEndsWithTheWindow)
{
    const std::string obs_device = device_id_named("obs_out", "output");
    ASSERT_FALSE(obs_device.empty()) << "the test audio server has no obs_out";
    m_run.write_file("config.json", session_config(obs_device).dump(2));
    test::PulseRecorder monitor("monitor_out.monitor");
    test::PulseRecorder obs("obs_out.monitor");
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(obs.start());
    test::ScreenPainter painter;
    ASSERT_TRUE(painter.open());

    ASSERT_TRUE(m_run.start({ QStringLiteral("--start"), QStringLiteral("gpt") }));
    ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();

    // The session is configured first, then the test microphone streams in 40 ms blocks.
    ASSERT_TRUE(m_server.wait_for_received("session.update", 1, WAIT_SECONDS)) << m_run.standard_error();
    EXPECT_EQ(m_server.received().front().value("type", ""), "session.update");
    ASSERT_TRUE(m_server.wait_for_audio_bytes(1920 * 5, WAIT_SECONDS));
    const std::size_t appends_before = of_type(m_server.received(), "input_audio_buffer.append").size();
    // Two more seconds of microphone audio.
    EXPECT_TRUE(m_server.wait_for_received("input_audio_buffer.append", appends_before + 50, WAIT_SECONDS));
    const auto appends = of_type(m_server.received(), "input_audio_buffer.append");
    ASSERT_FALSE(appends.empty());
    EXPECT_GT(rms_of_base64_pcm(appends.back()["audio"]), 100.0) << "the test microphone's tone is missing";

    // The first look goes out at once; a window drawn over the screen is sent as a new image.
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.create", 1, WAIT_SECONDS));
    const std::size_t images_before = of_type(m_server.received(), "conversation.item.create").size();
    painter.fill(0xff8800);
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.create", images_before + 1, WAIT_SECONDS));
    const Json image = of_type(m_server.received(), "conversation.item.create").back();
    EXPECT_EQ(image["item"]["content"][0]["type"], "input_image");
    EXPECT_EQ(image["item"]["content"][0]["image_url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);

    // The model answers the player; its voice plays on the player's output and on the OBS output.
    FakeRealtimeServer::SpokenTurn turn;
    turn.reply_pcm = loud_tone(5.0);
    ASSERT_TRUE(m_server.play_spoken_turn(turn));
    EXPECT_TRUE(wait_until([&] { return monitor.loudest_rms() > 3000.0; }, WAIT_SECONDS))
        << "monitor_out: " << monitor.loudest_rms();
    EXPECT_TRUE(wait_until([&] { return obs.loudest_rms() > 3000.0; }, WAIT_SECONDS))
        << "obs_out: " << obs.loudest_rms();

    // The player speaks over the reply: the remote reply is cut where playback stopped.
    ASSERT_TRUE(m_server.send_event({ { "type", "input_audio_buffer.speech_started" }, { "audio_start_ms", 9000 },
        { "item_id", "item_user_barge_in" } }));
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.truncate", 1, WAIT_SECONDS));
    const Json truncate = of_type(m_server.received(), "conversation.item.truncate").front();
    // The cut is where the voice stopped: as much as the recording holds, within a device buffer
    // or so (the recording settles once the device has played out what it took).
    ASSERT_TRUE(wait_until([&] { return monitor.quiet_tail_ms() >= 500; }, WAIT_SECONDS));
    const std::int64_t heard_ms = monitor.loud_ms();
    EXPECT_GT(heard_ms, 0);
    EXPECT_NEAR(truncate["audio_end_ms"].get<int>(), static_cast<double>(heard_ms), 150.0);

    // Closing the window stops the session and ends the program normally.
    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
    EXPECT_TRUE(wait_until([&] { return m_server.open_connections() == 0; }, 5.0));

    const auto lines = m_run.log_lines();
    for (const char* expected :
        { "Session starting", "Session ready", "Microphone started", "Screenshot sent", "User speech detected" }) {
        EXPECT_TRUE(contains_line(lines, expected)) << expected;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Session stopped"), std::string::npos) << lines.back();
    EXPECT_FALSE(contains_line(lines, API_KEY));
    EXPECT_EQ(m_run.read_file("config.json").find(API_KEY), std::string::npos);
    EXPECT_EQ(m_run.standard_error().find(API_KEY), std::string::npos);
}

TEST_F(GptProgramTest, ALargeUsageBeyondTheBudgetStopsTheSessionButNotTheProgram)
{
    Json config = session_config(device_id_named("obs_out", "output"));
    config["audio"]["obs_output_enabled"] = false;
    config["budget"]["limit_usd"] = 0.01;
    m_run.write_file("config.json", config.dump(2));

    ASSERT_TRUE(m_run.start({ QStringLiteral("--start"), QStringLiteral("gpt") }));
    ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();
    ASSERT_TRUE(m_server.wait_for_audio_bytes(1920, WAIT_SECONDS)) << m_run.standard_error();

    // 200 000 output audio tokens at $20 per million: $4, far past the limit.
    Json usage = { { "total_tokens", 200000 }, { "input_tokens", 0 }, { "output_tokens", 200000 },
        { "output_token_details", { { "text_tokens", 0 }, { "audio_tokens", 200000 } } } };
    ASSERT_TRUE(m_server.send_event({ { "type", "response.done" },
        { "response", { { "id", "resp_big" }, { "status", "completed" }, { "usage", usage } } } }));

    EXPECT_TRUE(wait_until([&] { return m_server.open_connections() == 0; }, WAIT_SECONDS))
        << "the session still talks to the service";
    EXPECT_TRUE(m_run.wait_for_log_line("Session stopped", WAIT_SECONDS));
    EXPECT_TRUE(m_run.wait_for_log_line("料金上限に達したため停止します", WAIT_SECONDS));
    const Json ledger = Json::parse(m_run.read_file("budget_usage.json"), nullptr, false);
    ASSERT_TRUE(ledger.is_object());
    EXPECT_GE(ledger.value("total_usd", 0.0), 4.0);
    EXPECT_TRUE(m_run.running()) << "only the session stops";

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
}

} // namespace
} // namespace brivane::e2e
