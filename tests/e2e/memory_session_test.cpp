// The companion's memory across sessions, through the whole program: a session that lasted a
// minute ends, the model's summary becomes an entry of the stack's memories.json, and the next
// session's instructions carry it. The sessions run without sound and without screen capture, on
// an X server of their own: they take a minute each and hold neither shared test device.

#include "e2e_support.h"

#include "support/fake_live_server.h"
#include "support/fake_realtime_server.h"
#include "support/fake_text_generation_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brivane::e2e {
namespace {

using test::FakeLiveServer;
using test::FakeRealtimeServer;
using test::FakeTextGenerationServer;

constexpr double WAIT_SECONDS = 30.0; // sanitizer builds on a loaded machine start slowly
const char* const GPT_API_KEY = "sk-e2e-secret-0123456789abcdefXYZ";
const char* const GEMINI_API_KEY = "AIza-e2e-secret-0123456789abcdefXYZ";
constexpr const char* SUMMARY_TEXT = "プレイヤーは氷の神殿のボスで苦戦していた。名前はケン。";
constexpr const char* NOTES_HEADING = "【以前のセッションの思い出】";

// A session shorter than a minute leaves no summary; this one lasts a little longer.
constexpr auto SESSION_LENGTH = std::chrono::seconds(63);

// Settings for a quiet session: no microphone, no voice played, no screen, no unprompted comments.
Json quiet_session_settings()
{
    return Json {
        { "audio",
            { { "microphone_enabled", false }, { "ai_audio_enabled", false }, { "monitor_output_enabled", false },
                { "obs_output_enabled", false } } },
        { "ai", { { "proactive_enabled", false } } },
        { "capture", { { "enabled", false } } },
        { "budget", { { "enabled", true }, { "period", "session" }, { "limit_usd", 100.0 } } },
    };
}

// The instructions a Gemini setup carries.
std::string setup_instructions(const test::LiveJson& setup)
{
    return setup["systemInstruction"]["parts"][0].value("text", "");
}

// The number of log lines holding `text`; a note's text must never be among them.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& text)
{
    std::size_t count = 0;
    for (const std::string& line : lines) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Runs a second copy of the program with a request for the running one; its exit status.
int ask_running_copy(const ProgramRun& first, const std::string& display, const QStringList& arguments)
{
    ProgramRun second;
    second.set_environment(QStringLiteral("AI_BRIVANE_HOME"), QString::fromStdString(first.home().string()));
    second.set_environment(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    if (!second.start(arguments)) {
        return -1;
    }
    return second.wait_for_exit(WAIT_SECONDS);
}

// Waits until `length` has passed since `since`: the session's minimum length is the condition.
bool session_has_lasted(std::chrono::steady_clock::time_point since, std::chrono::seconds length)
{
    return wait_until([&] { return std::chrono::steady_clock::now() - since >= length; },
        std::chrono::duration<double>(length).count() + WAIT_SECONDS);
}

class MemoryProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = missing_test_environment(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        test::ensure_core_application();
        ASSERT_EQ(m_x_server.error(), "");
        ASSERT_TRUE(m_display.is_open());
        m_run.set_environment(QStringLiteral("DISPLAY"), QString::fromStdString(m_x_server.name()));
    }

    // Asks the running copy of `m_run` for something, as a second copy on the same display.
    int request_running_copy(const QStringList& arguments)
    {
        return ask_running_copy(m_run, m_x_server.name(), arguments);
    }

    PrivateXServer m_x_server;
    Display m_display { m_x_server.name() };
    ProgramRun m_run;
};

TEST_F(MemoryProgramTest, AGptSessionLeavesANoteThatTheNextSessionCarries)
{
    FakeRealtimeServer server;
    ASSERT_TRUE(server.start());
    server.set_summary_reply(std::string("ゲーム: 氷の国\n") + SUMMARY_TEXT);
    m_run.use_gpt_service(server.base_url(), QString::fromLatin1(GPT_API_KEY));
    m_run.write_file("config.json", quiet_session_settings().dump(2));

    ASSERT_TRUE(m_run.start({ QStringLiteral("--start"), QStringLiteral("gpt") }));
    ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();
    ASSERT_TRUE(server.wait_for_received("session.update", 1, WAIT_SECONDS)) << m_run.standard_error();
    const auto session_began = std::chrono::steady_clock::now();
    const std::string first_instructions
        = server.received_of_type("session.update").front()["session"].value("instructions", "");
    EXPECT_EQ(first_instructions.find(NOTES_HEADING), std::string::npos);

    FakeRealtimeServer::SpokenTurn turn;
    turn.user_transcript = "氷の神殿のボスが倒せないよ";
    turn.reply_transcript = "盾を使ってみよう！";
    ASSERT_TRUE(server.play_spoken_turn(turn));
    ASSERT_TRUE(m_run.wait_for_log_line("AI: 盾を使ってみよう！", WAIT_SECONDS));

    ASSERT_TRUE(session_has_lasted(session_began, SESSION_LENGTH));
    EXPECT_EQ(request_running_copy({ QStringLiteral("--stop") }), 0);

    // The summary is asked for outside the conversation before the connection closes.
    ASSERT_TRUE(m_run.wait_for_log_line("思い出を1件書き加えました。", WAIT_SECONDS)) << m_run.standard_error();
    ASSERT_TRUE(m_run.wait_for_log_line("Session stopped", WAIT_SECONDS));
    const auto requests = server.received_of_type("response.create");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["response"]["conversation"], "none");
    const std::string asked = requests[0]["response"]["input"][0]["content"][0].value("text", "");
    EXPECT_NE(asked.find("User: 氷の神殿のボスが倒せないよ"), std::string::npos) << asked;

    const Json book = Json::parse(m_run.read_file("memories.json"));
    ASSERT_EQ(book["entries"].size(), 1u) << book.dump();
    EXPECT_EQ(book["entries"][0]["text"], SUMMARY_TEXT);
    EXPECT_EQ(book["entries"][0]["game"], "氷の国");
    EXPECT_EQ(book["entries"][0]["source"], "model");
    // The summary is billed like a reply: the turn's cost line and the summary's.
    const std::vector<std::string> lines = m_run.log_lines();
    EXPECT_EQ(count_lines(lines, "Reply cost"), 2u);
    EXPECT_EQ(count_lines(lines, SUMMARY_TEXT), 0u) << "the log holds a note's text";

    // The next session's instructions carry the note.
    EXPECT_EQ(request_running_copy({ QStringLiteral("--start"), QStringLiteral("gpt") }), 0);
    ASSERT_TRUE(server.wait_for_received("session.update", 2, WAIT_SECONDS)) << m_run.standard_error();
    const std::string second_instructions
        = server.received_of_type("session.update").back()["session"].value("instructions", "");
    EXPECT_NE(second_instructions.find(NOTES_HEADING), std::string::npos) << second_instructions;
    EXPECT_NE(second_instructions.find(SUMMARY_TEXT), std::string::npos) << second_instructions;
    EXPECT_NE(second_instructions.find("氷の国"), std::string::npos) << second_instructions;

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0);
}

TEST_F(MemoryProgramTest, AGeminiSessionLeavesANoteThroughTheTextModelThatTheNextSessionCarries)
{
    FakeLiveServer live;
    ASSERT_TRUE(live.start());
    FakeTextGenerationServer text;
    ASSERT_TRUE(text.start());
    text.set_expected_key(GEMINI_API_KEY);
    text.set_reply(std::string("ゲーム: 氷の国\n") + SUMMARY_TEXT, 300, 40);
    m_run.use_gemini_service(live.base_url(), QString::fromLatin1(GEMINI_API_KEY));
    m_run.set_environment(QStringLiteral("AI_BRIVANE_GEMINI_TEXT_URL"), QString::fromStdString(text.base_url()));
    m_run.write_file(std::filesystem::path("gemini") / "gemini_config.json", quiet_session_settings().dump(2));

    ASSERT_TRUE(m_run.start({ QStringLiteral("--start"), QStringLiteral("gemini") }));
    ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();
    ASSERT_TRUE(live.wait_for_setups(1, WAIT_SECONDS)) << m_run.standard_error();
    const auto session_began = std::chrono::steady_clock::now();
    EXPECT_EQ(setup_instructions(live.setups().front()).find(NOTES_HEADING), std::string::npos);

    test::LiveReply reply;
    reply.input_transcript = "氷の神殿のボスが倒せないよ";
    reply.transcript = "盾を使ってみよう！";
    ASSERT_TRUE(live.send_reply(reply));
    ASSERT_TRUE(m_run.wait_for_log_line("Gemini: 盾を使ってみよう！", WAIT_SECONDS));

    ASSERT_TRUE(session_has_lasted(session_began, SESSION_LENGTH));
    EXPECT_EQ(request_running_copy({ QStringLiteral("--stop") }), 0);

    ASSERT_TRUE(m_run.wait_for_log_line("思い出を1件書き加えました。", WAIT_SECONDS)) << m_run.standard_error();
    ASSERT_TRUE(m_run.wait_for_log_line("Gemini session stopped", WAIT_SECONDS));
    const auto requests = text.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].key_matched);
    EXPECT_NE(requests[0].path_and_query.find("gemini-2.5-flash-lite:generateContent"), std::string::npos)
        << requests[0].path_and_query;
    EXPECT_NE(requests[0].body.find("氷の神殿のボスが倒せないよ"), std::string::npos);

    const Json book = Json::parse(m_run.read_file(std::filesystem::path("gemini") / "memories.json"));
    ASSERT_EQ(book["entries"].size(), 1u) << book.dump();
    EXPECT_EQ(book["entries"][0]["text"], SUMMARY_TEXT);
    EXPECT_EQ(book["entries"][0]["game"], "氷の国");
    const std::vector<std::string> lines = m_run.log_lines();
    EXPECT_EQ(count_lines(lines, "Reply cost"), 2u);
    EXPECT_EQ(count_lines(lines, SUMMARY_TEXT), 0u) << "the log holds a note's text";
    EXPECT_EQ(count_lines(lines, GEMINI_API_KEY), 0u);

    EXPECT_EQ(request_running_copy({ QStringLiteral("--start"), QStringLiteral("gemini") }), 0);
    ASSERT_TRUE(live.wait_for_setups(2, WAIT_SECONDS)) << m_run.standard_error();
    const std::string second_instructions = setup_instructions(live.setups().back());
    EXPECT_NE(second_instructions.find(NOTES_HEADING), std::string::npos) << second_instructions;
    EXPECT_NE(second_instructions.find(SUMMARY_TEXT), std::string::npos) << second_instructions;

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0);
}

} // namespace
} // namespace brivane::e2e
