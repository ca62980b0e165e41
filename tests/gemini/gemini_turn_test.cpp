/*
 * Tests the turn lifecycle of the Gemini live client: when a reply starts, how its end waits for a
 * grace period after turnComplete, and how generationComplete or a fallback decides that end. It
 * also covers how interruptions, socket closes and rollbacks drop a reply. The fixture tests drive
 * a fake server and move a manual clock with advance, calling sync first so the client has handled
 * what was sent. The LiveClientTurns tests build a client directly and feed it server content
 * through the probe. end_of_turn and finished_line let a test compare the closing lines of a turn
 * exactly and in order.
 */
#include "gemini_live_client_harness.h"

#include <gtest/gtest.h>

#include <thread>

namespace brivane::test {
namespace {

// 24000 samples per second times 2 bytes, divided by 1000 ms, gives 48; so 600 ms of reply audio
// is 28800 bytes.
constexpr std::size_t BYTES_PER_MS = 48; // 24 kHz PCM16 mono

// flag and total are text because the client can log words such as "fallback" or "unknown" in
// their place as well as numbers.
std::string finished_line(std::uint64_t generation, std::size_t audio_bytes, std::size_t chars, const std::string& flag,
    const std::string& total)
{
    return "diag|Gemini reply finished (response=" + std::to_string(generation)
        + ", audio_bytes=" + std::to_string(audio_bytes) + ", transcript_chars=" + std::to_string(chars)
        + ", generation_complete=" + flag + ", total_tokens=" + total + ")";
}

// Keeps only the lines that close a turn, in the order they were logged; an empty result means no
// turn has ended yet.
std::vector<std::string> end_of_turn(const ClientEvents& events)
{
    std::vector<std::string> result;
    for (const auto& line : events.lines()) {
        if (line.starts_with("user|") || line.starts_with("assistant|") || line.starts_with("done|")
            || line.starts_with("diag|Gemini reply finished")) {
            result.push_back(line);
        }
    }
    return result;
}

TEST_F(LiveClientTest, ANormalReplyEndsAfterTheGracePeriodWithEverythingInOrder)
{
    auto& c = connect();
    ASSERT_TRUE(c.send_text("調子どう？"));
    const std::uint64_t generation = GeminiLiveClientProbe::generation(c);
    LiveReply reply;
    reply.audio_ms = 600;
    reply.input_transcript = "調子どう？";
    ASSERT_TRUE(server.send_reply(reply));
    ASSERT_TRUE(events.wait_for("status|connected|Geminiの接続再開情報を更新しました"));
    EXPECT_EQ(events.count("started|reply"), 1u);
    EXPECT_EQ(events.audio_bytes.load(), 600 * BYTES_PER_MS);
    EXPECT_TRUE(
        events.contains("diag|Gemini generationCompleteを受信しました (response=" + std::to_string(generation) + ")"));
    EXPECT_TRUE(
        events.contains("diag|Gemini turnCompleteを受信しました (response=" + std::to_string(generation) + ")"));

    // At 0.7 s after turnComplete the reply is still open; the next 0.1 s reaches the 0.8 s grace
    // period and ends it.
    advance(0.7);
    EXPECT_TRUE(end_of_turn(events).empty());
    EXPECT_TRUE(c.is_response_active());
    advance(0.1);
    ASSERT_TRUE(events.wait_for("done|"));
    // The expected order is the player's words, the reply transcript, the finished diagnostic,
    // then done carrying the usage totals.
    EXPECT_EQ(end_of_turn(events),
        (std::vector<std::string> { "user|調子どう？", "assistant|reply|" + reply.transcript,
            finished_line(generation, 600 * BYTES_PER_MS, 9, "yes", "1280"),
            R"(done|{"promptTokenCount":1200,"responseTokenCount":80,"totalTokenCount":1280})" }));
    EXPECT_FALSE(c.is_response_active());
    // The next text is accepted again.
    EXPECT_TRUE(c.send_text("次"));
}

TEST_F(LiveClientTest, LateTranscriptAfterTurnCompletePushesTheEndAndJoinsTheTranscript)
{
    auto& c = connect();
    ASSERT_TRUE(c.send_text("ねえ"));
    LiveReply reply;
    reply.transcript = "前半";
    reply.audio_ms = 200;
    reply.generation_complete = true;
    ASSERT_TRUE(server.send_reply(reply));
    // sync before advance, so the clock only moves once the client has handled the reply and armed
    // its timer.
    sync();
    advance(0.5);
    // The late transcript piece arrives 0.5 s after turnComplete and restarts the 0.8 s wait from
    // its own arrival.
    ASSERT_TRUE(server.send_output_transcription("、後半"));
    sync();
    advance(0.3); // 0.8 s after turnComplete, 0.3 s after the late piece
    EXPECT_EQ(events.count("done|"), 0u);
    advance(0.5); // 0.8 s after the late piece
    ASSERT_TRUE(events.wait_for("done|"));
    // The late piece is appended to the earlier transcript rather than sent as a second assistant
    // line.
    EXPECT_EQ(events.with_prefix("assistant|").at(0), "assistant|reply|前半、後半");
}

TEST_F(LiveClientTest, CompletionWaitsForGenerationCompleteUpToTheFallback)
{
    struct Case {
        const char* name;
        bool generation_before; // generationComplete in its own message before turnComplete
        bool generation_with; // in the same message as turnComplete
        double generation_after_seconds; // < 0: never after
        double expected_end_seconds; // after turnComplete
        const char* expected_flag;
    };
    // The end time is the later of turnComplete and generationComplete, plus 0.8 s: "late at 1.5
    // s" ends at 1.5 + 0.8 = 2.3 s. "never" ends at the 3.0 s fallback, flagged "fallback".
    const std::vector<Case> cases {
        { "before", true, false, -1, 0.8, "yes" },
        { "same message", false, true, -1, 0.8, "yes" },
        { "never", false, false, -1, 3.0, "fallback" },
        { "late at 1.5 s", false, false, 1.5, 2.3, "yes" },
    };
    auto& c = connect();
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        events.clear();
        ASSERT_TRUE(c.send_text("質問"));
        LiveReply reply;
        reply.audio_ms = 200;
        reply.generation_complete = false;
        reply.turn_complete = false;
        ASSERT_TRUE(server.send_reply_output(reply));
        if (test_case.generation_before) {
            ASSERT_TRUE(server.send_generation_complete());
        }
        ASSERT_TRUE(server.send_message(LiveJson {
            { "serverContent", { { "turnComplete", true }, { "generationComplete", test_case.generation_with } } } }));
        sync();
        double elapsed = 0.0;
        // Steps the clock 0.1 s at a time up to 5 s, sending generationComplete at the step that
        // matches the case's time.
        while (events.count("done|") == 0 && elapsed < 5.0) {
            if (test_case.generation_after_seconds >= 0
                && std::abs(elapsed - test_case.generation_after_seconds) < 1e-6) {
                ASSERT_TRUE(server.send_generation_complete());
                sync();
            }
            advance(0.1);
            // Rounding to one decimal keeps repeated 0.1 additions from drifting, so the exact
            // match against 1.5 on the previous check can hit.
            elapsed = std::round((elapsed + 0.1) * 10.0) / 10.0;
        }
        EXPECT_NEAR(elapsed, test_case.expected_end_seconds, 0.05);
        const auto finished = events.with_prefix("diag|Gemini reply finished");
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_NE(finished[0].find(std::string("generation_complete=") + test_case.expected_flag), std::string::npos)
            << finished[0];
        // No usageMetadata is ever sent in these cases, so the token total is reported as unknown.
        EXPECT_NE(finished[0].find("total_tokens=unknown"), std::string::npos) << finished[0];
    }
}

TEST_F(LiveClientTest, InterruptionDropsTheReplyAndReportsTheBargeInOnceWithTheMicrophoneOn)
{
    // Each pass connects a fresh client; the stop and reset at the end of the loop let the next
    // connect start clean.
    for (const bool microphone : { true, false }) {
        SCOPED_TRACE(microphone ? "microphone on" : "microphone off");
        events.clear();
        auto options = default_options();
        options.microphone_enabled = microphone;
        auto& c = connect(options);
        ASSERT_TRUE(c.send_text("話して"));
        const std::uint64_t generation = GeminiLiveClientProbe::generation(c);
        LiveReply reply;
        reply.audio_ms = 400;
        reply.input_transcript = "ちょっと待って";
        ASSERT_TRUE(server.send_reply_output(reply));
        ASSERT_TRUE(server.send_interruption());
        ASSERT_TRUE(events.wait_for("diag|Gemini server interrupted"));
        EXPECT_EQ(events.with_prefix("diag|Gemini server interrupted").at(0),
            "diag|Gemini server interrupted the response (response=" + std::to_string(generation)
                + ", audio_bytes=" + std::to_string(400 * BYTES_PER_MS) + ")");
        // The interruption moves the generation on, so later parts of the old reply can be told
        // apart as stale.
        EXPECT_GT(GeminiLiveClientProbe::generation(c), generation);
        EXPECT_FALSE(c.is_response_active());
        // Late voice of the interrupted reply is dropped; a second interruption is not a new barge-in.
        events.audio_bytes = 0;
        ASSERT_TRUE(server.send_audio(200));
        ASSERT_TRUE(server.send_input_transcription("もう一回"));
        ASSERT_TRUE(server.send_interruption());
        sync();
        EXPECT_EQ(events.audio_bytes.load(), 0u);
        // The barge-in is reported once, and only when the microphone is on; the second
        // interruption adds nothing.
        EXPECT_EQ(events.count("speech_started"), microphone ? 1u : 0u);
        // 4 s is past the 3.0 s fallback, so no end-of-turn timer can still be pending for the
        // dropped reply.
        advance(4.0);
        EXPECT_EQ(events.count("done|"), 0u);
        EXPECT_EQ(events.count("user|"), 0u);

        // The interruption ends with the next microphone chunk (microphone on) or the next request.
        if (microphone) {
            // Only after this does reply audio count again: the 200 ms sent next must arrive in
            // full.
            EXPECT_TRUE(c.send_audio("abcd"));
        } else {
            EXPECT_TRUE(c.send_text("続けて"));
        }
        ASSERT_TRUE(server.send_audio(200));
        sync();
        EXPECT_EQ(events.audio_bytes.load(), 200 * BYTES_PER_MS);
        client->stop();
        client.reset();
    }
}

TEST_F(LiveClientTest, InterruptedWhileIdleReportsNothing)
{
    connect();
    // With no reply active, an interruption has nothing to drop and no barge-in to report.
    ASSERT_TRUE(server.send_interruption());
    sync();
    EXPECT_EQ(events.count("diag|Gemini server interrupted"), 0u);
    EXPECT_EQ(events.count("speech_started"), 0u);
}

TEST_F(LiveClientTest, PlayerSpeechWithoutAReplyIsDeliveredWithTheNextTurn)
{
    auto& c = connect();
    ASSERT_TRUE(server.send_input_transcription("あのさ"));
    ASSERT_TRUE(server.send_turn_complete());
    sync();
    // A turnComplete with no reply ends nothing, even after the fallback time has passed.
    advance(4.0);
    EXPECT_EQ(events.count("user|"), 0u); // no reply, nothing ends
    ASSERT_TRUE(c.send_text("聞いてる？"));
    LiveReply reply;
    reply.input_transcript = "聞いてる？";
    ASSERT_TRUE(server.send_reply(reply));
    sync();
    advance(0.8);
    ASSERT_TRUE(events.wait_for("user|"));
    // The held player speech is joined to the next turn's input transcript: "あのさ" + "聞いてる？" make
    // one user line.
    EXPECT_EQ(events.with_prefix("user|"), std::vector<std::string> { "user|あのさ聞いてる？" });
}

TEST_F(LiveClientTest, ASocketCloseInTheMiddleOfAReplyDropsItSilently)
{
    auto& c = connect();
    ASSERT_TRUE(c.send_text("どう？"));
    LiveReply reply;
    reply.generation_complete = false;
    ASSERT_TRUE(server.send_reply(reply)); // turnComplete arms the grace timer
    sync();
    // The single pending task is the grace timer armed by turnComplete.
    EXPECT_EQ(scheduler->pending_count(), 1u);
    ASSERT_TRUE(server.close_connection(1011, "Internal error encountered."));
    // A close code of 1011 makes the client reconnect; "ready" shows it is back, and the timer was
    // cancelled rather than left to fire.
    ASSERT_TRUE(events.wait_for("ready", 2));
    EXPECT_FALSE(c.is_response_active());
    EXPECT_EQ(scheduler->pending_count(), 0u);
    advance(4.0);
    EXPECT_TRUE(end_of_turn(events).empty());
}

TEST(LiveClientTurns, ARolledBackRequestArmsNoTimerForALateTurnComplete)
{
    ManualTime time;
    auto scheduler = std::make_shared<TimerScheduler>("test-turn-timer", time.clock());
    ClientEvents events;
    GeminiLiveClientOptions options;
    options.api_key = "k";
    GeminiLiveClient client(options, events.callbacks(), { time.clock(), scheduler, {} });

    const auto generation = GeminiLiveClientProbe::begin(client, true);
    ASSERT_TRUE(generation);
    EXPECT_TRUE(client.is_response_active());
    // begin refuses a second reply while one is active.
    EXPECT_FALSE(GeminiLiveClientProbe::begin(client, false)); // one reply at a time
    GeminiLiveClientProbe::rollback(client, *generation);
    EXPECT_FALSE(client.is_response_active());
    // Rolling back the same generation twice leaves state unchanged.
    GeminiLiveClientProbe::rollback(client, *generation); // a stale rollback changes nothing
    GeminiLiveClientProbe::server_content(client, Json { { "turnComplete", true }, { "generationComplete", true } });
    // turnComplete after the rollback belongs to no reply, so no timer is armed.
    EXPECT_EQ(scheduler->pending_count(), 0u);
    // Far past any grace period or fallback; running due tasks must still produce no done line.
    time.now_seconds = 110.0;
    scheduler->run_due();
    EXPECT_EQ(events.count("done|"), 0u);
}

TEST(LiveClientTurns, ServerContentFieldVariantsAndBadAudioAreHandled)
{
    ManualTime time;
    auto scheduler = std::make_shared<TimerScheduler>("test-turn-timer", time.clock());
    ClientEvents events;
    GeminiLiveClientOptions options;
    options.api_key = "k";
    GeminiLiveClient client(options, events.callbacks(), { time.clock(), scheduler, {} });

    // Four raw bytes, base64-encoded, so the accepted audio part should add exactly 4 bytes.
    const std::string pcm = QByteArray("\x01\x02\x03\x04", 4).toBase64().toStdString();
    GeminiLiveClientProbe::server_content(client,
        Json::parse(R"({"modelTurn": {"parts": [
            {"inline_data": {"mime_type": "audio/pcm;rate=16000", "data": ")"
            + pcm + R"("}},
            {"inlineData": {"mimeType": "audio/pcm", "data": "not*base64"}},
            {"inlineData": {"mimeType": "image/png", "data": ")"
            + pcm + R"("}},
            {"text": "thinking aloud"}, 7]},
            "outputTranscription": {"text": "やあ"}, "unknownField": {"x": 1}})"));
    // Reply content that arrives without a prior request still starts a reply.
    EXPECT_EQ(events.count("started|reply"), 1u); // a reply the player's voice started
    // Only the first part is counted: it uses snake_case keys and has a rate suffix on audio/pcm.
    // The bad base64 raises one error, and the image, text and bare number parts add no audio.
    EXPECT_EQ(events.audio_bytes.load(), 4u);
    ASSERT_EQ(events.count("error|"), 1u);
    EXPECT_TRUE(events.with_prefix("error|").at(0).starts_with("error|unreadable|Gemini音声データを読めません: "));
    // turnComplete and generationComplete are also read in snake_case.
    GeminiLiveClientProbe::server_content(client, Json { { "turn_complete", true }, { "generation_complete", true } });
    time.now_seconds = 100.8;
    scheduler->run_due();
    EXPECT_EQ(events.with_prefix("assistant|"), std::vector<std::string> { "assistant|reply|やあ" });
    // A message with usage beside the content, read by the message step.
    GeminiLiveClientProbe::begin(client, false);
    GeminiLiveClientProbe::message(client,
        R"({"usageMetadata": {"total_token_count": "12"}, "serverContent": {"turnComplete": true, "generationComplete": true}})");
    time.now_seconds = 102.0;
    scheduler->run_due();
    EXPECT_NE(events.with_prefix("diag|Gemini reply finished").back().find("total_tokens=12)"), std::string::npos);
}

TEST(LiveClientTurns, NoCallbackOfAnAbandonedTurnEverFires)
{
    // The end-of-turn timer races an interruption from another thread; each reply must end exactly
    // once: finished or interrupted, never both.
    ManualTime time;
    auto scheduler = std::make_shared<TimerScheduler>("test-turn-timer", time.clock());
    ClientEvents events;
    GeminiLiveClientOptions options;
    options.api_key = "k";
    GeminiLiveClient client(options, events.callbacks(), { time.clock(), scheduler, {} });

    for (int round = 0; round < 200; ++round) {
        const auto generation = GeminiLiveClientProbe::begin(client, false);
        ASSERT_TRUE(generation);
        GeminiLiveClientProbe::server_content(client,
            Json { { "outputTranscription", { { "text", "r" + std::to_string(round) } } }, { "turnComplete", true },
                { "generationComplete", true } });
        std::thread interrupter([&] {
            // Two rounds in three race an interruption against the grace timer; every third round
            // has none.
            if (round % 3 != 0) {
                GeminiLiveClientProbe::server_content(client, Json { { "interrupted", true } });
            }
        });
        // 1e-9 past 0.8 s makes the grace timer due on this run.
        time.now_seconds = time.now_seconds + 0.8 + 1e-9;
        scheduler->run_due();
        interrupter.join();
        // A second run picks up anything the interruption thread left due.
        scheduler->run_due();
        // A microphone chunk would end the interruption; here a new request does.
    }
    scheduler->wait_while_running();
    std::set<std::string> finished;
    std::set<std::string> interrupted;
    for (const auto& line : events.lines()) {
        const auto at = line.find("(response=");
        if (at == std::string::npos) {
            continue;
        }
        // 10 is the length of "(response="; the generation runs up to the next comma.
        const std::string generation = line.substr(at + 10, line.find(',', at) - at - 10);
        if (line.starts_with("diag|Gemini reply finished")) {
            EXPECT_TRUE(finished.insert(generation).second) << "finished twice: " << generation;
        } else if (line.starts_with("diag|Gemini server interrupted")) {
            interrupted.insert(generation);
        }
    }
    // Together, the two sets must account for every one of the 200 replies exactly once.
    EXPECT_EQ(finished.size() + interrupted.size(), 200u);
    for (const auto& generation : finished) {
        EXPECT_FALSE(interrupted.contains(generation)) << "reply " << generation << " ended twice";
    }
    EXPECT_EQ(events.count("done|"), finished.size());
}

} // namespace
} // namespace brivane::test
