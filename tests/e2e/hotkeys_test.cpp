// The built program's global hotkeys, pressed with xdotool while a session runs against the fake
// services: mute sends silence without breaking the stream, push-to-talk passes the voice only
// while its key is held, look-now sends a fresh look and asks for a comment, a combination
// another program holds is reported once, and a push-to-talk key another program holds keeps the
// microphone silent rather than open.

#include "e2e_support.h"

#include "support/devices/test_keyboard.h"
#include "support/fake_live_server.h"
#include "support/fake_realtime_server.h"
#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

namespace brivane::e2e {
namespace {

using test::FakeLiveServer;
using test::FakeRealtimeServer;

constexpr double WAIT_SECONDS = 30.0;
constexpr double QUIET = 1.0; // RMS of a silenced block (exactly 0) versus the test tone (thousands)
constexpr double VOICE = 100.0;

using test::xdotool;

int lines_containing(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class GptHotkeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = missing_test_environment(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        test::ensure_core_application();
        ASSERT_TRUE(m_server.start());
        ASSERT_TRUE(m_display.is_open());
        ASSERT_TRUE(m_painter.open());
        m_painter.fill(0x202020);
        m_run.use_gpt_service(m_server.base_url(), QStringLiteral("sk-e2e-hotkeys-0123456789abcdef"));
    }

    void start_with_hotkeys(const Json& hotkeys)
    {
        const Json config {
            { "ai", { { "proactive_enabled", false } } },
            { "capture", { { "interval_seconds", 0.5 } } },
            { "budget", { { "enabled", true }, { "period", "session" }, { "limit_usd", 100.0 } } },
            { "hotkeys", hotkeys },
        };
        m_run.write_file("config.json", config.dump(2));
        ASSERT_TRUE(m_run.start({ QStringLiteral("--start"), QStringLiteral("gpt") }));
        ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();
        ASSERT_TRUE(m_server.wait_for_audio_bytes(1920 * 5, WAIT_SECONDS)) << m_run.standard_error();
    }

    std::vector<Json> appends() const { return m_server.received_of_type("input_audio_buffer.append"); }

    // Waits until the newest microphone block is silent (or carries the voice).
    bool newest_block_is(bool voice)
    {
        return wait_until(
            [&] {
                const auto all = appends();
                if (all.empty()) {
                    return false;
                }
                const double rms = rms_of_base64_pcm(all.back()["audio"]);
                return voice ? rms > VOICE : rms < QUIET;
            },
            WAIT_SECONDS);
    }

    FakeRealtimeServer m_server;
    Display m_display;
    test::ScreenPainter m_painter;
    ProgramRun m_run;
};

TEST_F(GptHotkeysTest, MuteSendsSteadySilenceAndLookNowSendsAFreshLookWithARequestToComment)
{
    start_with_hotkeys({ { "mute_toggle", "Ctrl+Shift+F9" }, { "look_now", "Ctrl+Shift+F11" } });
    ASSERT_TRUE(newest_block_is(true)) << "the test microphone's tone is missing";

    xdotool("key ctrl+shift+F9");
    ASSERT_TRUE(newest_block_is(false));
    // The stream goes on, a second of silent 40 ms blocks.
    const std::size_t muted_from = appends().size();
    ASSERT_TRUE(m_server.wait_for_received("input_audio_buffer.append", muted_from + 25, WAIT_SECONDS));
    const auto muted = appends();
    for (std::size_t i = muted_from; i < muted_from + 25; ++i) {
        EXPECT_LT(rms_of_base64_pcm(muted[i]["audio"]), QUIET) << "block " << i;
        EXPECT_FALSE(muted[i]["audio"].get<std::string>().empty());
    }
    xdotool("key ctrl+shift+F9");
    EXPECT_TRUE(newest_block_is(true));

    // The player asks for a look: a new image and a reply request, although the companion may not
    // comment by itself in this session.
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.create", 1, WAIT_SECONDS));
    const std::size_t images = m_server.received_of_type("conversation.item.create").size();
    const std::size_t replies = m_server.received_of_type("response.create").size();
    xdotool("key ctrl+shift+F11");
    EXPECT_TRUE(m_server.wait_for_received("conversation.item.create", images + 1, WAIT_SECONDS));
    EXPECT_TRUE(m_server.wait_for_received("response.create", replies + 1, WAIT_SECONDS));

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
    const auto lines = m_run.log_lines();
    EXPECT_EQ(lines_containing(lines, "マイクをミュートしました"), 1);
    EXPECT_EQ(lines_containing(lines, "マイクのミュートを解除しました"), 1);
    EXPECT_EQ(lines_containing(lines, "AI comment on the player's look requested"), 1);
}

TEST_F(GptHotkeysTest, PushToTalkPassesTheVoiceOnlyWhileHeldAndATakenKeyIsReportedOnce)
{
    // Another program holds Ctrl+F12 before this one starts.
    const test::ForeignKeyGrab other(test::ForeignKeyGrab::F12);
    ASSERT_TRUE(other.held());

    start_with_hotkeys({ { "push_to_talk", "Ctrl+Shift+F10" }, { "look_now", "Ctrl+F12" } });
    EXPECT_TRUE(newest_block_is(false)) << "push-to-talk in use: silent until the key is held";
    xdotool("keydown ctrl+shift+F10");
    EXPECT_TRUE(newest_block_is(true));
    xdotool("keyup ctrl+shift+F10");
    EXPECT_TRUE(newest_block_is(false));

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
    const auto lines = m_run.log_lines();
    EXPECT_EQ(lines_containing(lines, "ホットキー「Ctrl+F12」を使えません"), 1);
}

TEST_F(GptHotkeysTest, APushToTalkKeyAnotherProgramHoldsKeepsTheMicrophoneSilentAndSaysWhy)
{
    const test::ForeignKeyGrab other(test::ForeignKeyGrab::F12);
    ASSERT_TRUE(other.held());

    start_with_hotkeys({ { "push_to_talk", "Ctrl+F12" } });
    // The player presses the key, which the other program receives: still silence.
    xdotool("keydown ctrl+F12");
    const std::size_t pressed_at = appends().size();
    const bool streamed = m_server.wait_for_received("input_audio_buffer.append", pressed_at + 25, WAIT_SECONDS);
    xdotool("keyup ctrl+F12");
    ASSERT_TRUE(streamed);
    const auto all = appends();
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_LT(rms_of_base64_pcm(all[i]["audio"]), QUIET) << "block " << i << " carries the voice";
    }
    // The window's log says why (its hotkey notice holds the same text).
    EXPECT_TRUE(m_run.wait_for_log_line(
        "「押している間だけ話す」のキー「Ctrl+F12」が使えないため、マイクを閉じています", WAIT_SECONDS));

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
    EXPECT_EQ(lines_containing(m_run.log_lines(), "ホットキー「Ctrl+F12」を使えません"), 1);
}

TEST(GeminiHotkeys, MuteSendsSteadySilenceAndLookNowSendsAnObservationWhileTheCompanionKeepsQuiet)
{
    if (const std::string missing = missing_test_environment(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    test::ensure_core_application();
    FakeLiveServer server;
    Display display;
    test::ScreenPainter painter;
    ProgramRun run;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(display.is_open());
    ASSERT_TRUE(painter.open());
    painter.fill(0x202020);
    run.use_gemini_service(server.base_url(), QStringLiteral("AIzaE2eHotkeys0123456789abcdefghijklmn"));
    const Json config {
        { "ai", { { "proactive_enabled", false } } },
        { "capture", { { "interval_seconds", 0.5 } } },
        { "budget", { { "enabled", true }, { "period", "session" }, { "limit_usd", 100.0 } } },
        { "hotkeys", { { "mute_toggle", "Shift+F9" }, { "look_now", "Shift+F11" } } },
    };
    run.write_file(std::filesystem::path("gemini") / "gemini_config.json", config.dump(2));
    ASSERT_TRUE(run.start({ QStringLiteral("--start"), QStringLiteral("gemini") }));
    ASSERT_TRUE(run.wait_for_window(display, WAIT_SECONDS)) << run.standard_error();
    ASSERT_TRUE(server.wait_for_audio_chunks(5, WAIT_SECONDS)) << run.standard_error();

    auto newest_chunk_is = [&](bool voice) {
        return wait_until(
            [&] {
                const auto chunks = server.audio_chunks();
                return !chunks.empty()
                    && (voice ? rms_of_pcm(chunks.back()) > VOICE : rms_of_pcm(chunks.back()) < QUIET);
            },
            WAIT_SECONDS);
    };
    ASSERT_TRUE(newest_chunk_is(true)) << "the test microphone's tone is missing";
    xdotool("key shift+F9");
    ASSERT_TRUE(newest_chunk_is(false));
    const std::size_t muted_from = server.audio_chunks().size();
    ASSERT_TRUE(server.wait_for_audio_chunks(muted_from + 25, WAIT_SECONDS));
    const auto chunks = server.audio_chunks();
    for (std::size_t i = muted_from; i < muted_from + 25; ++i) {
        EXPECT_LT(rms_of_pcm(chunks[i]), QUIET) << "chunk " << i;
        EXPECT_FALSE(chunks[i].empty());
    }

    // Proactive comments are off; the player's look still goes out with its instruction.
    auto observations = [&] {
        std::size_t count = 0;
        for (const auto& input : server.realtime_inputs()) {
            count += input.contains("video") && !input.value("text", "").empty() ? 1 : 0;
        }
        return count;
    };
    const std::size_t before = observations();
    xdotool("key shift+F11");
    EXPECT_TRUE(wait_until([&] { return observations() == before + 1; }, WAIT_SECONDS));

    EXPECT_EQ(run.close_and_wait(display, WAIT_SECONDS), 0) << run.standard_error();
    EXPECT_EQ(lines_containing(run.log_lines(), "マイクをミュートしました"), 1);
}

} // namespace
} // namespace brivane::e2e
