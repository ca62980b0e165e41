/*
 * Runs the live client over TLS against the fake server from the harness. Checks what reaches the
 * wire and the callbacks: the setup message and its key order, the URL and how the key is
 * redacted, and reconnection with growing waits and resumption handles. Also checks which closes
 * and server errors end a session, unreadable frames, the limits on audio, text and images, and
 * stopping or destroying the client from awkward threads. Time moves only through advance or by
 * setting the manual clock. sync shows the client has handled every message sent so far.
 */
#include "gemini/gemini_instructions.h"
#include "gemini/gemini_settings.h"
#include "gemini_live_client_harness.h"
#include "support/wait_until.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>

namespace brivane::test {
namespace {

// Lists keys in the order the object holds them, so tests can compare them with the order the
// client wrote.
std::vector<std::string> keys_of(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Waits (with a generous deadline) until no thread of this process has a name starting with
// `prefix`.
bool wait_until_no_thread_named(const std::string& prefix)
{
    // Reads each thread's name from its comm file under /proc/self/task, which exists on Linux.
    const auto named = [&] {
        bool found = false;
        if (DIR* dir = ::opendir("/proc/self/task")) {
            while (const dirent* entry = ::readdir(dir)) {
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                // rfind at position 0 tests for the prefix; once a match is found, the short
                // circuit skips the getline for later entries.
                found = found || (std::getline(comm, name) && name.rfind(prefix, 0) == 0);
            }
            ::closedir(dir);
        }
        return found;
    };
    // Threads may take a while to end after the client goes, so the check repeats every 20 ms for
    // up to 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (named()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Builds texts longer than the client's limits.
std::string repeat(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

TEST_F(LiveClientTest, SetupOnTheWireHasTheServiceKeyOrderAndTheSystemInstruction)
{
    auto options = default_options();
    // A model that already has the models/ prefix is kept as given.
    options.model = "models/gemini-test-live";
    options.thinking_level = "medium";
    options.microphone_enabled = true;
    connect(options);
    ASSERT_TRUE(server.wait_for_setups(1, 5.0));
    const LiveJson setup = server.setups().at(0);
    // The setup's keys must come in exactly this order; with the microphone on there is no
    // realtimeInputConfig.
    EXPECT_EQ(keys_of(setup),
        (std::vector<std::string> { "model", "generationConfig", "systemInstruction", "inputAudioTranscription",
            "outputAudioTranscription", "sessionResumption", "contextWindowCompression" }));
    EXPECT_EQ(setup["model"], "models/gemini-test-live");
    // The compact dump fixes the voice Kore, used when none is set, the thinking level in
    // capitals, and 512 output tokens, in that order.
    EXPECT_EQ(setup["generationConfig"].dump(),
        R"({"responseModalities":["AUDIO"],"speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}},)"
        R"("thinkingConfig":{"thinkingLevel":"MEDIUM"},"maxOutputTokens":512})");
    // The system instruction is the builder's text for these options, with response length level
    // 60.
    EXPECT_EQ(setup["systemInstruction"]["parts"][0]["text"],
        gemini::build_instructions("テスト用のプロンプト", "gaming_friend", 40, 30, 60));
    EXPECT_EQ(setup["sessionResumption"], LiveJson::object());
    EXPECT_EQ(setup["contextWindowCompression"].dump(), R"({"slidingWindow":{}})");
    // Statuses of a normal start, in order.
    EXPECT_EQ(events.with_prefix("status|"),
        (std::vector<std::string> { "status|connecting|Geminiへ接続中…", "status|connecting|Geminiの準備をしています…",
            "status|connected|Geminiに接続しました" }));
    EXPECT_TRUE(client->is_connected());
    // The key travels percent-encoded in the query.
    const auto handshakes = server.handshakes();
    ASSERT_FALSE(handshakes.empty());
    // The /, + and = of the key are each percent-encoded in the query.
    EXPECT_EQ(handshakes.back().path_and_query,
        "/ws/"
        "google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key=AIzaTest%2FKey%2BWith%3DSigns");
}

TEST_F(LiveClientTest, ConstructionRulesShapeTheSetupMessage)
{
    struct Case {
        std::string model, voice, thinking;
        int max_tokens;
        bool microphone;
        std::string expected_model, expected_voice, expected_thinking;
        int expected_tokens;
    };
    // The model is trimmed and gets models/ only when it lacks it; an empty one becomes the
    // default model. A blank voice becomes Kore; others are trimmed. An unknown thinking level
    // becomes LOW. 9999 tokens are lowered to 768, and 0 becomes 512.
    const std::vector<Case> cases {
        { "models/gemini-x", "Puck", "medium", 600, true, "models/gemini-x", "Puck", "MEDIUM", 600 },
        { "  gemini-y \n", "  ", "bogus", 9999, false, "models/gemini-y", "Kore", "LOW", 768 },
        { "", " Aoede ", "minimal", 0, true, "models/" + std::string(gemini::GEMINI_DEFAULT_MODEL), "Aoede", "MINIMAL",
            512 },
        { "models/models/z", "Kore", "high", 700, false, "models/models/z", "Kore", "HIGH", 700 },
    };
    for (const auto& c : cases) {
        auto options = default_options();
        options.model = c.model;
        options.voice = c.voice;
        options.thinking_level = c.thinking;
        options.max_output_tokens = c.max_tokens;
        options.microphone_enabled = c.microphone;
        // Built with no callbacks and never started: only the setup message is made.
        GeminiLiveClient built(options, {});
        const Json setup = built._build_setup_message()["setup"];
        SCOPED_TRACE(c.model);
        EXPECT_EQ(setup["model"], c.expected_model);
        EXPECT_EQ(setup["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"],
            c.expected_voice);
        EXPECT_EQ(setup["generationConfig"]["thinkingConfig"]["thinkingLevel"], c.expected_thinking);
        EXPECT_EQ(setup["generationConfig"]["maxOutputTokens"], c.expected_tokens);
        // realtimeInputConfig appears only with the microphone off. It is then the last key and
        // sets activityHandling to NO_INTERRUPTION.
        EXPECT_EQ(setup.contains("realtimeInputConfig"), !c.microphone);
        if (!c.microphone) {
            EXPECT_EQ(keys_of(setup).back(), "realtimeInputConfig");
            EXPECT_EQ(setup["realtimeInputConfig"].dump(), R"({"activityHandling":"NO_INTERRUPTION"})");
        }
    }
}

TEST_F(LiveClientTest, StartWithoutKeyReportsAndStartsNothing)
{
    auto options = default_options();
    // A key of whitespace only counts as no key.
    options.api_key = " \t";
    auto& c = make_client(options);
    c.start();
    // Stopping twice after a refused start reports nothing more.
    c.stop();
    c.stop();
    // The refusal is the only event, and the server never sees a connection.
    EXPECT_EQ(events.lines(),
        (std::vector<std::string> {
            "error|refused|GEMINI_API_KEY が見つかりません。Gemini版の設定を開いてください。" }));
    EXPECT_EQ(server.accepted_connections(), 0);
}

TEST_F(LiveClientTest, RedactionRemovesTheKeyAndTheKeyParameterValue)
{
    auto& c = make_client();
    // The client's real URL, so the first case checks that the key parameter of that URL is masked
    // whole.
    const std::string url = c._build_url();
    // A key parameter's value is masked up to the next & or space, whatever the case of the name.
    // The raw key is masked wherever it appears. Names that merely contain key, such as monkey or
    // keys, are left alone.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "failed: " + url,
            "failed: " + server.base_url()
                + "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key=[REDACTED]" },
        { "wss://h/p?alt=json&KEY=abc%2F&x=1 more", "wss://h/p?alt=json&KEY=[REDACTED]&x=1 more" },
        { "https://h/p?key=secret next", "https://h/p?key=[REDACTED] next" },
        { std::string("raw ") + TEST_API_KEY + " twice " + TEST_API_KEY, "raw [REDACTED] twice [REDACTED]" },
        { "monkey=business&keys=1", "monkey=business&keys=1" },
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(c._safe_message(input), expected) << input;
    }
}

TEST_F(LiveClientTest, ReconnectDelaysGrowToSixteenSecondsAndASuccessDoesNotResetThem)
{
    // Four waits return at once; the fifth blocks in retry_wait until stop.
    allowed_retries = 4; // the fifth wait lasts until stop
    server.set_setup_answer(FakeLiveServer::SetupAnswer::accept);
    connect();
    // The first connection succeeds, then the service fails every later setup.
    server.set_setup_answer(FakeLiveServer::SetupAnswer::internal_error);
    ASSERT_TRUE(server.close_connection(1000));
    // Five waits: one after the close with 1000, then one after each failed setup closed with
    // 1011.
    ASSERT_TRUE(events.wait_for("wait|", 5));
    // Each wait doubles from 2 s and stops growing at 16 s.
    EXPECT_EQ(delays(), (std::vector<double> { 2, 4, 8, 16, 16 }));
    EXPECT_TRUE(events.contains("status|disconnected|Geminiソケットが閉じました（1000）"));
    EXPECT_TRUE(events.contains("status|disconnected|Geminiソケットが閉じました（1011）"));
    EXPECT_TRUE(events.contains("status|retrying|Geminiとの接続を16秒後にやり直します"));
    client->stop();
    // Stop ends with one final disconnected status.
    EXPECT_EQ(events.lines().back(), "status|disconnected|Gemini接続を終了しました");
    EXPECT_FALSE(client->is_connected());
}

// A connection that stayed ready a full minute was no failure: the next drop waits 2 s again.
TEST_F(LiveClientTest, ReconnectDelaysStartAgainAfterASteadyConnection)
{
    connect();
    for (std::size_t drop = 1; drop <= 4; ++drop) {
        if (drop == 4) {
            // A minute of manual time makes the fourth connection steady, so the wait after it is
            // 2 s instead of 16.
            time.now_seconds = time.now_seconds.load() + 60.0; // the fourth connection lasts a minute
        }
        ASSERT_TRUE(server.close_connection(1011));
        // Each drop with 1011 leads to a wait and a new ready, so drop n is followed by ready
        // number n + 1.
        ASSERT_TRUE(events.wait_for("ready", drop + 1)) << drop;
    }
    EXPECT_EQ(delays(), (std::vector<double> { 2, 4, 8, 2 }));
}

// A service that gives notice right after every connect is resumed at once only every few seconds;
// in between its notices back off like failures.
TEST_F(LiveClientTest, NoticesRightAfterEveryConnectBackOffInsteadOfLoopingAtOnce)
{
    // Two waits pass; a third would block until stop, and none is expected.
    allowed_retries = 2;
    connect();
    const auto notice_and_close = [&](std::size_t ready_count) {
        // A goAway notice, then a normal close; the client must be ready again each time.
        ASSERT_TRUE(server.send_go_away("1s"));
        ASSERT_TRUE(events.wait_for("status|retrying|Geminiから接続終了の予告を受け取りました", ready_count));
        ASSERT_TRUE(server.close_connection(1000));
        ASSERT_TRUE(events.wait_for("ready", ready_count + 1)) << ready_count;
    };
    for (std::size_t connection = 1; connection <= 3; ++connection) {
        notice_and_close(connection);
    }
    // Three notices in a row: the first is resumed at once, and the next two wait 2 s and 4 s like
    // failures.
    EXPECT_EQ(delays(), (std::vector<double> { 2, 4 }));
    // Once IMMEDIATE_RESUME_SPACING_SECONDS of manual time has passed, a notice is resumed with no
    // wait again.
    time.now_seconds = time.now_seconds.load() + IMMEDIATE_RESUME_SPACING_SECONDS;
    notice_and_close(4);
    EXPECT_EQ(delays(), (std::vector<double> { 2, 4 })) << "a notice after a quiet while is resumed at once";
}

// Nothing listens: the socket's own error is reported, and no close that never happened.
TEST_F(LiveClientTest, ARefusedConnectionIsReportedAsAnErrorNotAsAClose)
{
    // The test needs a port from refused_port that nothing listens on; 0 gives no such port.
    const int port = refused_port();
    ASSERT_NE(port, 0);
    ::setenv(GeminiLiveClient::ENDPOINT_OVERRIDE_VARIABLE, ("wss://localhost:" + std::to_string(port)).c_str(), 1);
    allowed_retries = 1;
    auto& c = make_client();
    c.start();
    // Two waits mean two refused attempts; with one retry allowed, the second wait blocks until
    // stop.
    ASSERT_TRUE(events.wait_for("wait|", 2));
    c.stop();
    // Each attempt reports the socket's refusal once, and neither reports a close.
    EXPECT_EQ(events.count("error|Gemini WebSocket: Connection refused"), 2u);
    EXPECT_EQ(events.count("status|disconnected|Geminiソケットが閉じました"), 0u);
}

// The session is running (its setup was accepted): only a payload the service cannot read ends
// it. The words of a reason decide nothing.
TEST_F(LiveClientTest, ClosesOfARunningSessionEndItOnlyForAnUnreadablePayload)
{
    struct Case {
        int code;
        std::string reason;
        bool fatal;
    };
    // Only 1007 ends it, with or without a reason. The 1008 reasons read like argument or model
    // errors, yet they are retried like 1011 and 1000.
    const std::vector<Case> cases {
        { 1007, "Request contains an invalid argument.", true },
        { 1007, "", true },
        { 1008, "Request contains an Invalid Argument.", false },
        { 1008, "models/x is not found for API version v1beta, or is not supported for bidiGenerateContent.", false },
        { 1011, "Internal error encountered.", false },
        { 1000, "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Each case starts clean: the first wait blocks until stop, and old events and delays are
        // cleared.
        allowed_retries = 0;
        events.clear();
        {
            std::lock_guard lock(delays_mutex);
            retry_delays.clear();
        }
        // After a fatal close the server's count may rise only by this case's one connection.
        const int accepted_before = server.accepted_connections();
        connect();
        ASSERT_TRUE(server.close_connection(c.code, c.reason));
        if (c.fatal) {
            ASSERT_TRUE(events.wait_for("status|error|Gemini接続を停止しました"));
            EXPECT_TRUE(events.contains("error|refused|Geminiの接続設定が受け付けられません"));
            EXPECT_EQ(events.count("status|retrying"), 0u);
            EXPECT_EQ(server.accepted_connections(), accepted_before + 1);
        } else {
            ASSERT_TRUE(events.wait_for("wait|2"));
            EXPECT_TRUE(
                events.contains("status|disconnected|Geminiソケットが閉じました（" + std::to_string(c.code) + "）"));
            EXPECT_TRUE(events.contains("status|retrying|Geminiとの接続を2秒後にやり直します"));
        }
        // The client is stopped and dropped before the next case, so its retry wait ends.
        client->stop();
        client.reset();
    }
}

TEST_F(LiveClientTest, AnUnknownModelEndsTheSessionWithAMessageNamingTheModel)
{
    // The fake server knows only this model, so the misspelt one is refused at setup.
    server.set_known_models({ "models/gemini-test-live" });
    auto options = default_options();
    options.model = "gemini-typo-live";
    auto& c = make_client(options);
    c.start();
    ASSERT_TRUE(events.wait_for("status|error|Gemini接続を停止しました"));
    // The model is named as given, without the models/ prefix, beside the general refusal.
    EXPECT_TRUE(events.contains("error|refused|Geminiのモデル名を確認してください: gemini-typo-live"));
    EXPECT_TRUE(events.contains("error|refused|Geminiの接続設定が受け付けられません"));
    EXPECT_EQ(events.count("status|retrying"), 0u);
    EXPECT_EQ(server.accepted_connections(), 1);
    c.stop();
    client.reset();

    // Any other policy close keeps being retried.
    events.clear();
    allowed_retries = 0;
    connect();
    // A 1008 close about quota is no model error and leads to the first 2 s wait.
    ASSERT_TRUE(server.close_connection(1008, "Policy violation: quota exceeded."));
    ASSERT_TRUE(events.wait_for("wait|2"));
    EXPECT_TRUE(events.contains("status|disconnected|Geminiソケットが閉じました（1008）"));
    EXPECT_EQ(events.count("error|refused|Geminiのモデル名"), 0u);
}

TEST_F(LiveClientTest, AnInvalidSetupIsRejectedByTheServiceAndNotRetried)
{
    // The server refuses the setup itself; the client must end without retrying.
    server.set_setup_answer(FakeLiveServer::SetupAnswer::invalid_argument);
    auto& c = make_client();
    c.start();
    ASSERT_TRUE(events.wait_for("status|error|Gemini接続を停止しました"));
    EXPECT_TRUE(events.contains("error|refused|Geminiの接続設定が受け付けられません"));
    EXPECT_EQ(events.count("ready"), 0u);
    EXPECT_EQ(server.accepted_connections(), 1);
    // The client stays ended until started again, which opens a new session.
    server.set_setup_answer(FakeLiveServer::SetupAnswer::accept);
    // Starting again after the end opens a new connection.
    c.start();
    EXPECT_TRUE(events.wait_for("ready"));
}

TEST_F(LiveClientTest, GoAwayThenCloseReconnectsWithTheStoredHandle)
{
    connect();
    ASSERT_TRUE(server.send_resumption_update("handle-1"));
    // A later update marked not resumable leaves handle-1 stored.
    ASSERT_TRUE(server.send_resumption_update("not-resumable", false));
    ASSERT_TRUE(server.send_go_away("10s"));
    ASSERT_TRUE(events.wait_for("status|retrying|Geminiから接続終了の予告を受け取りました"));
    // On goAway the client keeps the connection and waits for the server to close it.
    EXPECT_TRUE(client->is_connected()); // the client leaves the closing to the server
    ASSERT_TRUE(server.close_connection(1000));
    ASSERT_TRUE(events.wait_for("ready", 2));
    const auto setups = server.setups();
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_EQ(setups[0]["sessionResumption"], LiveJson::object());
    // The first setup asks for resumption with an empty object; the reconnect sends handle-1.
    EXPECT_EQ(setups[1]["sessionResumption"].dump(), R"({"handle":"handle-1"})");
    // A connection ended on notice is resumed at once: no wait, no retry report.
    const auto statuses = events.with_prefix("status|");
    const auto closed
        = std::find(statuses.begin(), statuses.end(), "status|disconnected|Geminiソケットが閉じました（1000）");
    ASSERT_NE(closed, statuses.end());
    // The close is followed straight away by a new connecting status, with no retrying status
    // between.
    EXPECT_EQ(*(closed + 1), "status|connecting|Geminiへ接続中…");
    EXPECT_TRUE(delays().empty());
    // The next failure after a resumed connection backs off from the start.
    allowed_retries = 1;
    // A 1011 close after the resumed connection waits 2 s, the first step of the back-off.
    ASSERT_TRUE(server.close_connection(1011));
    ASSERT_TRUE(events.wait_for("ready", 3));
    EXPECT_EQ(delays(), std::vector<double> { 2 });
    // The status for a stored handle was reported once, for handle-1 only.
    EXPECT_EQ(events.count("status|connected|Geminiの接続再開情報を更新しました"), 1u);
    // A new start begins a new server-side session.
    EXPECT_EQ(server.setups().at(2)["sessionResumption"].dump(), R"({"handle":"handle-1"})");
    client->stop();
    // Stop followed by start drops the handle, so the fourth setup asks for a new session.
    client->start();
    ASSERT_TRUE(server.wait_for_setups(4, 5.0));
    EXPECT_EQ(server.setups().at(3)["sessionResumption"], LiveJson::object());
}

TEST_F(LiveClientTest, ServerErrorsAreFatalByTheirStatusAndReportOnlyTheMessage)
{
    struct Case {
        std::string status;
        int code;
        std::string message;
        bool fatal;
    };
    // Whether an error is fatal follows its status, or the code 400 when no status is given.
    // Messages that mention keys, permission or models change nothing.
    const std::vector<Case> cases {
        { "PERMISSION_DENIED", 403, "The caller does not have permission", true },
        { "UNAUTHENTICATED", 401, "Request had invalid credentials.", true },
        { "INVALID_ARGUMENT", 400, "Bad request.", true },
        { "NOT_FOUND", 404, "Requested entity was gone.", true },
        { "", 400, "API key not valid. Please pass a valid API key.", true }, // by the code alone
        { "RESOURCE_EXHAUSTED", 429, "Quota exceeded.", false },
        { "INTERNAL", 500, "API key not valid: permission denied, INVALID_ARGUMENT", false }, // words decide nothing
        { "", 503, "Model not found", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + " " + c.message);
        allowed_retries = 0;
        events.clear();
        connect();
        ASSERT_TRUE(server.send_error(c.status, c.message, c.code));
        ASSERT_TRUE(events.wait_for("error|"));
        // Only the message is reported, marked refused when fatal.
        EXPECT_EQ(
            events.with_prefix("error|").at(0), (c.fatal ? "error|refused|Gemini: " : "error|Gemini: ") + c.message);
        // After the error the server closes normally: a fatal error stops the client, and any
        // other is retried.
        ASSERT_TRUE(server.close_connection(1000));
        if (c.fatal) {
            EXPECT_TRUE(events.wait_for("status|error|Gemini接続を停止しました"));
        } else {
            EXPECT_TRUE(events.wait_for("status|retrying|Geminiとの接続を"));
        }
        client->stop();
        client.reset();
    }
    // A server message that quotes the URL with the key loses the key.
    events.clear();
    connect();
    auto& c = *client;
    // The server quotes the client's own URL; the report must carry [REDACTED] in place of the
    // key.
    ASSERT_TRUE(server.send_message(LiveJson { { "error", { { "message", "bad request to " + c._build_url() } } } }));
    ASSERT_TRUE(events.wait_for("error|"));
    EXPECT_EQ(events.with_prefix("error|").at(0).find("?key=[REDACTED]") != std::string::npos, true);
}

TEST_F(LiveClientTest, UnreadableMessagesAreReportedAndTheConnectionGoesOn)
{
    connect();
    // Text that is not JSON, two binary frames that give no message object, deep nesting and a
    // broken 1 MB string are each reported. The object with an unknown key after them is not.
    ASSERT_TRUE(server.send_text("not json"));
    ASSERT_TRUE(server.send_binary(std::string("\xff\xfe{}", 4)));
    ASSERT_TRUE(server.send_binary("[1, 2]"));
    // Hostile frames: 400 KB nested 200,000 deep, and a 1 MB broken text the parser would quote.
    ASSERT_TRUE(server.send_text(std::string(200000, '[') + std::string(200000, ']')));
    ASSERT_TRUE(server.send_text(
        R"({"serverContent":{"outputTranscription":{"text":")" + std::string(1000000, 'x') + "\\q\"}}}"));
    ASSERT_TRUE(server.send_message(LiveJson { { "somethingNew", { { "x", 1 } } } }));
    sync();
    const auto errors = events.with_prefix("error|");
    // Five unreadable reports plus the sync marker; the unknown key adds none.
    ASSERT_EQ(errors.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(errors[i].starts_with("error|unreadable|Geminiイベントを読めません: ")) << errors[i];
        // Every report stays under 1000 bytes, even for the 1 MB frame.
        EXPECT_LT(errors[i].size(), 1000u) << errors[i];
    }
    // The report for the deep nesting names the depth limit.
    EXPECT_NE(errors[3].find("nested deeper"), std::string::npos) << errors[3];
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(server.accepted_connections(), 1);
}

TEST_F(LiveClientTest, SendAudioQueuesEvenChunksOnlyWhileConnected)
{
    // With a silent setup answer the client stays preparing, so audio can be tried before
    // setupComplete.
    server.set_setup_answer(FakeLiveServer::SetupAnswer::silent);
    auto& c = make_client();
    c.start();
    ASSERT_TRUE(events.wait_for("status|connecting|Geminiの準備をしています…"));
    EXPECT_FALSE(c.send_audio("abcd")); // no setupComplete yet
    server.set_setup_answer(FakeLiveServer::SetupAnswer::accept);
    // A setupComplete sent by hand ends the preparing state.
    ASSERT_TRUE(server.send_message(LiveJson { { "setupComplete", LiveJson::object() } }));
    ASSERT_TRUE(events.wait_for("ready"));
    // Empty and one-byte audio are refused. Three bytes are cut to an even length, so xyz arrives
    // as xy.
    EXPECT_FALSE(c.send_audio(""));
    EXPECT_FALSE(c.send_audio("x"));
    EXPECT_TRUE(c.send_audio("xyz"));
    ASSERT_TRUE(server.wait_for_audio_chunks(1, 5.0));
    const auto chunks = server.audio_chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], "xy");
    const auto inputs = server.realtime_inputs();
    EXPECT_EQ(inputs.back()["audio"]["mimeType"], "audio/pcm;rate=16000");
    c.stop();
    // After stop, audio is refused again.
    EXPECT_FALSE(c.send_audio("abcd"));
}

// The uplink stalls (the service stops reading): what the client holds unsent stays near its
// 1.6 s bound, screen images are skipped, and once the service reads again new audio gets through.
TEST_F(LiveClientTest, AStalledUplinkKeepsTheUnsentBytesBoundedAndRecovers)
{
    auto& c = connect();
    const std::string chunk(GeminiLiveClient::AUDIO_CHUNK_BYTES, '\x05');
    // A chunk travels as Base64 inside a small JSON message.
    const std::size_t bound = GeminiLiveClient::AUDIO_QUEUE_CHUNKS * (chunk.size() * 4 / 3 + 128);
    ASSERT_TRUE(c.send_audio(chunk));
    ASSERT_TRUE(server.wait_for_audio_chunks(1, 30.0));

    // The server stops reading, so the socket buffers fill and the client must start refusing.
    server.stop_reading();
    std::size_t most_unsent = 0;
    std::size_t refused = 0;
    std::size_t accepted = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Far more than the kernel's socket buffers hold, until the client has refused for a while
    // (well inside the ping interval, so the stall is not ended by a pong time-out).
    while (refused < 300 && std::chrono::steady_clock::now() < deadline) {
        // Each refusal pauses 1 ms; unsent_bytes is sampled after every call.
        if (c.send_audio(chunk)) {
            ++accepted;
        } else {
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        most_unsent = std::max(most_unsent, c.unsent_bytes());
    }
    // 300 refusals before the deadline show the queue filled.
    ASSERT_EQ(refused, 300U) << "the uplink never filled";
    EXPECT_LE(most_unsent, bound);
    // An image is refused while audio fills the queue.
    EXPECT_FALSE(c.send_image(std::string(20000, '\x42'))) << "an image took the voice's room";

    // Everything accepted arrives once the service reads again, and new audio follows it.
    server.stop_reading(false);
    // Every chunk accepted, the first one included, must arrive, so none was dropped during the
    // stall.
    EXPECT_TRUE(server.wait_for_audio_chunks(accepted, 30.0)) << server.audio_chunks().size() << " of " << accepted;
    ASSERT_TRUE(c.send_audio(chunk));
    EXPECT_TRUE(server.wait_for_audio_chunks(accepted + 1, 10.0));
    // No realtime input carried video at any point.
    for (const auto& input : server.realtime_inputs()) {
        EXPECT_FALSE(input.contains("video")) << "an image was sent during the stall";
    }
}

TEST_F(LiveClientTest, TypedTextIsTrimmedAndCutToTwoThousandCharacters)
{
    auto& c = connect();
    // A text of spaces, full-width ones included, is refused as empty.
    EXPECT_FALSE(c.send_text(" \u3000 "));
    // 2500 characters with spaces around them are trimmed, then cut to 2000 code points, not
    // bytes.
    EXPECT_TRUE(c.send_text("  " + repeat("あ", 2500) + "  "));
    ASSERT_TRUE(server.wait_for_realtime_inputs(1, 5.0));
    const auto input = server.realtime_inputs().at(0);
    EXPECT_EQ(keys_of(input), std::vector<std::string> { "text" });
    EXPECT_EQ(input["text"], repeat("あ", 2000));
    // One reply at a time: the next text waits for the turn to end.
    EXPECT_TRUE(c.is_response_active());
    EXPECT_FALSE(c.send_text("もう一つ"));
    EXPECT_FALSE(c.truncate_last_response(500));
    EXPECT_FALSE(c.cancel_response());
}

TEST_F(LiveClientTest, ScreenObservationCarriesImageAndInstructionAndKeepsTheImageInterval)
{
    auto& c = connect();
    const std::string jpeg = "\xff\xd8\xff\xe0 fake jpeg";
    // An empty image is refused.
    EXPECT_FALSE(c.send_screen_observation("", "memo", true));
    ASSERT_TRUE(c.send_screen_observation(jpeg, "敵を倒した", true));
    ASSERT_TRUE(server.wait_for_realtime_inputs(1, 5.0));
    const auto input = server.realtime_inputs().at(0);
    // video comes before text in an observation, and mimeType before data.
    EXPECT_EQ(keys_of(input), (std::vector<std::string> { "video", "text" }));
    EXPECT_EQ(keys_of(input["video"]), (std::vector<std::string> { "mimeType", "data" }));
    EXPECT_EQ(input["video"]["mimeType"], "image/jpeg");
    EXPECT_EQ(
        QByteArray::fromBase64(QByteArray::fromStdString(input["video"]["data"].get<std::string>())).toStdString(),
        jpeg);
    // The text is the observation instruction built from the memo with the periodic flag set.
    EXPECT_EQ(input["text"], gemini::build_observation_instruction("敵を倒した", true, 60, 30));

    // While the reply is requested nothing else begins.
    EXPECT_FALSE(c.send_screen_observation(jpeg, "", false));
    EXPECT_FALSE(c.send_image(jpeg));
    // The reply ends 0.8 s after its completion.
    LiveReply reply;
    // A reply with 200 ms of audio. The turn ends only after 0.8 s of manual time past its
    // completion, when done is reported.
    reply.audio_ms = 200;
    ASSERT_TRUE(server.send_reply(reply));
    sync();
    advance(0.8);
    ASSERT_TRUE(events.wait_for("done|"));
    EXPECT_FALSE(c.is_response_active());
    // 0.8 s after the last image: too early for the next, and no reply is begun.
    EXPECT_FALSE(c.send_screen_observation(jpeg, "", false));
    EXPECT_FALSE(c.is_response_active());
    // 0.2 s more makes a full second since the last image, so the next observation goes out.
    advance(0.2);
    EXPECT_TRUE(c.send_screen_observation(jpeg, "", false));
    ASSERT_TRUE(server.wait_for_realtime_inputs(2, 5.0));
    // With no memo and the periodic flag off, the screen-change instruction is sent.
    EXPECT_EQ(server.realtime_inputs().at(1)["text"], gemini::build_observation_instruction("", false, 60, 30));
}

TEST_F(LiveClientTest, SendImageKeepsTheIntervalAndBeginsNoReply)
{
    auto& c = connect();
    // The memo is not sent with the image, and no reply starts.
    EXPECT_TRUE(c.send_image("jpeg-1", "ignored memo"));
    EXPECT_FALSE(c.is_response_active());
    // 0.99 s after the first image is too soon; 1.01 s is enough.
    time.now_seconds = time.now_seconds + 0.99;
    EXPECT_FALSE(c.send_image("jpeg-2"));
    time.now_seconds = time.now_seconds + 0.02;
    EXPECT_TRUE(c.send_image("jpeg-3"));
    ASSERT_TRUE(server.wait_for_realtime_inputs(2, 5.0));
    const auto input = server.realtime_inputs().at(1);
    EXPECT_EQ(keys_of(input), std::vector<std::string> { "video" });
    // An image sent alone has data before mimeType, unlike an observation.
    EXPECT_EQ(keys_of(input["video"]), (std::vector<std::string> { "data", "mimeType" }));
}

TEST_F(LiveClientTest, ProactiveCommentRequestIsAProactiveTextTurn)
{
    auto& c = connect();
    // The memo is 6000 characters, so the built instruction exceeds the limit.
    ASSERT_TRUE(c.request_proactive_comment(repeat("メモ", 3000), false));
    ASSERT_TRUE(server.wait_for_realtime_inputs(1, 5.0));
    const std::string sent = server.realtime_inputs().at(0)["text"].get<std::string>();
    // The text is cut to 5000 code points after the instruction is built.
    EXPECT_EQ(code_point_count(sent), 5000u);
    EXPECT_EQ(
        sent, truncate_code_points(gemini::build_observation_instruction(repeat("メモ", 3000), false, 60, 30), 5000));
    LiveReply reply;
    ASSERT_TRUE(server.send_reply(reply));
    sync();
    // The reply is marked proactive from its start through its transcript.
    EXPECT_TRUE(events.contains("started|proactive"));
    advance(0.8);
    ASSERT_TRUE(events.wait_for("assistant|"));
    EXPECT_EQ(events.with_prefix("assistant|").at(0), "assistant|proactive|" + LiveReply().transcript);
}

TEST_F(LiveClientTest, ServerContentBesideGoAwayIsHandledAsServerContentOnly)
{
    auto& c = connect();
    ASSERT_TRUE(c.send_text("こんにちは"));
    // One message holds serverContent, goAway and usage: the usage reaches done, and the goAway is
    // not acted on.
    ASSERT_TRUE(server.send_message(LiveJson {
        { "serverContent", { { "generationComplete", true }, { "turnComplete", true } } },
        { "goAway", { { "timeLeft", "5s" } } },
        { "usageMetadata", { { "totalTokenCount", 77 } } },
    }));
    sync();
    advance(0.8);
    ASSERT_TRUE(events.wait_for("done|"));
    EXPECT_EQ(events.with_prefix("done|").at(0), R"(done|{"totalTokenCount":77})");
    EXPECT_EQ(events.count("status|retrying|Geminiから接続終了の予告"), 0u);
}

TEST_F(LiveClientTest, StopIsPromptDuringARetryWaitAndSafeWhenNeverStarted)
{
    // A client that was never started may be stopped twice.
    GeminiLiveClient idle(default_options(), {});
    idle.stop();
    idle.stop();

    allowed_retries = 0;
    connect();
    ASSERT_TRUE(server.close_connection(1011));
    ASSERT_TRUE(events.wait_for("wait|2"));
    // Stop wakes the blocked retry wait through its stop flag and ends with the final status; the
    // second stop adds nothing.
    client->stop();
    client->stop();
    EXPECT_EQ(events.lines().back(), "status|disconnected|Gemini接続を終了しました");
}

// The last user of the client drops it inside a callback on the client's own reader thread: no
// thread waits for itself, nothing is reported afterwards, and the threads end.
TEST_F(LiveClientTest, DestroyedFromItsOwnReaderThread)
{
    std::mutex mutex;
    std::unique_ptr<GeminiLiveClient> doomed;
    Event destroyed;
    std::atomic<int> after_destruction { 0 };
    GeminiLiveCallbacks callbacks;
    // The ready callback takes the only owner and destroys the client on the reader thread.
    callbacks.on_session_ready = [&] {
        std::unique_ptr<GeminiLiveClient> last;
        {
            std::lock_guard lock(mutex);
            last = std::move(doomed);
        }
        last.reset();
        destroyed.set();
    };
    // Counts any status reported after the destruction.
    callbacks.on_status = [&](const std::string&, SessionState) {
        if (destroyed.is_set()) {
            ++after_destruction;
        }
    };
    {
        std::lock_guard lock(mutex);
        doomed = std::make_unique<GeminiLiveClient>(default_options(), callbacks);
        doomed->start();
    }
    ASSERT_TRUE(destroyed.wait_for(10.0));
    // Every thread whose name starts with gemini- ends within the wait.
    EXPECT_TRUE(wait_until_no_thread_named("gemini-"));
    EXPECT_EQ(after_destruction.load(), 0);
}

// Stop lands while the session-ready callback is slow (a headset that takes seconds to open):
// stop keeps its bound, the client can go at once, and the held-up thread ends on its own
// afterwards without reporting anything more.
TEST_F(LiveClientTest, StopDuringASlowSessionReadyKeepsItsBound)
{
    // Captured by shared pointer, so the held callback still has them after the client is gone.
    auto entered = std::make_shared<Event>();
    auto release = std::make_shared<Event>();
    auto stopped = std::make_shared<Event>();
    auto reports_after_stop = std::make_shared<std::atomic<int>>(0);
    GeminiLiveCallbacks callbacks;
    // The callback signals entry, then holds its thread for up to 30 s.
    callbacks.on_session_ready = [entered, release] {
        entered->set();
        release->wait_for(30.0);
    };
    callbacks.on_status = [stopped, reports_after_stop](const std::string&, SessionState) {
        if (stopped->is_set()) {
            ++*reports_after_stop;
        }
    };
    auto slow = std::make_unique<GeminiLiveClient>(default_options(), callbacks);
    slow->start();
    ASSERT_TRUE(entered->wait_for(30.0));
    const auto before = std::chrono::steady_clock::now();
    // Stop and destruction both happen while the callback is held.
    slow->stop();
    stopped->set();
    slow.reset();
    // Both must finish well within the 30 s hold.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    // Releasing the hold lets the thread end; it must report no status after stop.
    release->set();
    EXPECT_TRUE(wait_until_no_thread_named("gemini-"));
    EXPECT_EQ(reports_after_stop->load(), 0);
}

} // namespace
} // namespace brivane::test
