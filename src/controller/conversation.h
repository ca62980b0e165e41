#pragma once
// The conversation of a running session, the same for both stacks: the player's and the
// companion's transcripts, barge-in, the reply's voice to the router, the finished reply's cost
// line, viewers' chat, the player's "look now", the session memo, the proactive gate and the
// rating of screen frames. What each stack does its own way (its counters, its client's messages,
// its timing) it adds through ConversationSteps.
//
// Threads: the reports come on the client's threads, frames on the capture thread, the window's
// calls on its thread. Locking: the conversation holds no lock of its own across a call; each of
// its parts guards itself (the memo and the gate have their own locks, the gate is swapped
// atomically at a session's start, the look request is atomic), so it may be called with or
// without any other lock held, and it calls the runner and the stack with none of its own held.

#include "capture/capture_frame.h"
#include "capture/heuristic_vision_analyzer.h"
#include "common/clock.h"
#include "controller/conversation_events.h"
#include "controller/reply_cost_meter.h"
#include "session/memory_manager.h"
#include "session/proactive_comment_controller.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brivane {

class SessionController;
class SessionRunner;

// The texts one stack logs for the conversation's steps.
struct ConversationTexts {
    std::string user_speech_log; // the player began to speak over the reply
    std::string assistant_log_prefix; // followed by the reply's transcript
    std::string viewer_comments_log;
    std::string look_now_log;
};

// A finished reply's tokens, for its cost line.
struct ReplyTokens {
    std::int64_t input = 0;
    std::int64_t output = 0;
};

// What differs between the stacks, called on the thread of the report with no lock held.
class ConversationSteps {
public:
    virtual ~ConversationSteps() = default;

    // Counts a finished reply's usage object and returns its tokens.
    virtual ReplyTokens count_reply_usage(const Json& usage) = 0;
    // Sends viewers' chat to the running session's client; false when it was not taken.
    virtual bool send_viewer_comments(const std::string& batch) = 0;

    // Optional steps; by default nothing happens.
    // A piece of the reply's voice arrived, before it plays.
    virtual void voice_arrived(const std::string& /*pcm*/) { }
    virtual void user_speech_started() { }
    // The player cut the reply off after `played_ms` of it had played.
    virtual void reply_cut(int /*played_ms*/) { }
    virtual void user_transcript_arrived() { }
    virtual void assistant_transcript_arrived() { }
    // Whether a finished reply's voice is followed by a short silence on the outputs. The Gemini
    // stack's is: its replies end with the model's turn. The GPT stack's is not: with the silence
    // after every reply, its echo canceller removed far less of the voice.
    [[nodiscard]] virtual bool reply_ends_with_silence() const { return false; }
    // After the finished reply's tail was handed to the outputs.
    virtual void reply_finished() { }
    // Whether text may go out now without talking over the companion.
    [[nodiscard]] virtual bool quiet_for_text() const { return true; }
};

class Conversation final : public ConversationEvents {
public:
    static constexpr int MEMORY_CAPACITY = 40;
    // Frames at least this important are remembered (and rated a notable change).
    static constexpr int MEMORABLE_SCREEN_IMPORTANCE = 78;
    static constexpr int PROACTIVE_REPLY_IMPORTANCE = 70;
    // Viewers' chat counts as an ordinary event: it waits for the normal cadence.
    static constexpr int VIEWER_COMMENTS_IMPORTANCE = 60;

    // All four must outlive the conversation; none is used before the first session. The gate
    // runs on `gate_clock`, the system clock when empty.
    Conversation(SessionController& controller, SessionRunner& runner, ConversationSteps& steps,
        const ConversationTexts& texts, MonotonicClock gate_clock, const ProactiveCommentSettings& gate_settings);

    // A new session: the memo, the gate, the cost lines and the look request start afresh.
    void begin(const ProactiveCommentSettings& gate_settings);

    // The client's reports.
    void ai_audio(const std::string& pcm) override;
    void user_speech_started() override;
    void user_transcript(const std::string& text) override;
    void assistant_transcript(const std::string& text, bool proactive) override;
    void assistant_transcript_delta(const std::string& text) override;
    void response_started(bool proactive) override;
    void response_done(const Json& usage) override;

    // A batch of the stream's chat for the companion to answer. Sent only while a session runs,
    // within the budget, while the stack says it is quiet and when the gate allows a comment now
    // (so chat never talks over the player nor runs past the per-minute limit). True when it went out.
    bool offer_viewer_comments(const std::string& batch);
    // The player asks for a look at the screen now: a fresh frame is asked for, and the stack
    // comments on it whatever the gate would say.
    void look_now();
    [[nodiscard]] bool look_requested() const { return m_look_now_pending; }
    // Takes the player's look request; true when there was one.
    bool take_look_request() { return m_look_now_pending.exchange(false); }

    // Rates a frame, tells the gate of it and remembers it when it matters.
    VisionEvent observe(const CaptureFrame& frame);
    [[nodiscard]] std::shared_ptr<ProactiveCommentController> gate() const { return m_gate.load(); }
    // The session memo, quoted for a request.
    [[nodiscard]] std::string memo() const { return m_memory.prompt_context(); }
    // The session's recent transcript lines ("User: …", "AI: …"), oldest first, for its summary.
    [[nodiscard]] std::vector<std::string> recent_transcript() const;
    // The session's summary was answered and its usage counted: its cost line and the budget.
    void summary_counted(const ReplyTokens& tokens);

private:
    void _publish_stats();
    void _add_transcript_line(std::string line);

    SessionController& m_controller;
    SessionRunner& m_runner;
    ConversationSteps& m_steps;
    const ConversationTexts& m_texts;
    const MonotonicClock m_gate_clock;

    std::atomic<std::shared_ptr<ProactiveCommentController>> m_gate;
    MemoryManager m_memory { MEMORY_CAPACITY };
    const HeuristicVisionAnalyzer m_vision {};
    ReplyCostMeter m_reply_costs;
    // A look asked for by the player: the next fresh frame is commented on whatever the gate says.
    std::atomic<bool> m_look_now_pending = false;
    // The recent transcript lines, with a lock of their own.
    mutable std::mutex m_transcript_lock;
    std::deque<std::string> m_transcript;
};

} // namespace brivane
