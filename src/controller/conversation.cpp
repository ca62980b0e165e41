#include "controller/conversation.h"

#include "common/text.h"
#include "common/transcript_role.h"
#include "controller/session_controller.h"
#include "controller/session_memories.h"
#include "controller/session_runner.h"

#include <utility>

namespace brivane {

Conversation::Conversation(SessionController& controller, SessionRunner& runner, ConversationSteps& steps,
    const ConversationTexts& texts, MonotonicClock gate_clock, const ProactiveCommentSettings& gate_settings)
    : m_controller(controller)
    , m_runner(runner)
    , m_steps(steps)
    , m_texts(texts)
    , m_gate_clock(gate_clock ? std::move(gate_clock) : system_monotonic_clock())
{
    m_gate.store(std::make_shared<ProactiveCommentController>(gate_settings, m_gate_clock));
}

void Conversation::begin(const ProactiveCommentSettings& gate_settings)
{
    m_memory.clear();
    m_gate.store(std::make_shared<ProactiveCommentController>(gate_settings, m_gate_clock));
    m_reply_costs.reset();
    m_look_now_pending = false;
    std::lock_guard lock(m_transcript_lock);
    m_transcript.clear();
}

// ---------------------------------------------------------------------------------------------
// The client's reports

void Conversation::ai_audio(const std::string& pcm)
{
    if (!m_runner.is_running()) {
        return;
    }
    // Counted whether or not the voice is muted: the service bills it either way.
    m_steps.voice_arrived(pcm);
    m_runner.audio().write_reply(pcm);
}

void Conversation::user_speech_started()
{
    gate()->register_user_speech();
    m_steps.user_speech_started();
    m_runner.log(m_texts.user_speech_log);
    // The server stops the reply itself; only the queued voice has to go.
    m_steps.reply_cut(m_runner.audio().interrupt_reply());
    emit m_controller.assistant_reply_cut();
    _publish_stats();
}

void Conversation::user_transcript(const std::string& text)
{
    gate()->register_user_speech();
    m_memory.add_event("conversation", "User: " + text);
    _add_transcript_line("User: " + text);
    m_steps.user_transcript_arrived();
    emit m_controller.transcript_changed(TranscriptRole::user, QString::fromStdString(text));
    m_runner.log("User: " + text);
    _publish_stats();
}

void Conversation::assistant_transcript(const std::string& text, bool proactive)
{
    gate()->register_ai_speech(false);
    if (proactive) {
        m_memory.add_event("proactive", "AI: " + text, PROACTIVE_REPLY_IMPORTANCE);
    } else {
        m_memory.add_event("conversation", "AI: " + text, 0);
    }
    _add_transcript_line("AI: " + text);
    m_steps.assistant_transcript_arrived();
    emit m_controller.transcript_changed(TranscriptRole::assistant, QString::fromStdString(text));
    m_runner.log(m_texts.assistant_log_prefix + text);
    _publish_stats();
}

void Conversation::assistant_transcript_delta(const std::string& text)
{
    emit m_controller.assistant_transcript_delta(QString::fromStdString(text));
}

void Conversation::response_started(bool /*proactive*/)
{
    m_runner.audio().begin_reply();
    emit m_controller.assistant_reply_started();
}

void Conversation::response_done(const Json& usage)
{
    const ReplyTokens tokens = m_steps.count_reply_usage(usage);
    m_runner.log(m_reply_costs.reply_line(m_controller.cost_usd(), tokens.input, tokens.output));
    if (m_steps.reply_ends_with_silence()) {
        m_runner.audio().finish_reply();
    }
    m_steps.reply_finished();
    m_runner.refresh_budget(m_controller.cost_usd(), true);
    _publish_stats();
}

// ---------------------------------------------------------------------------------------------
// The player's and the viewers' requests

bool Conversation::offer_viewer_comments(const std::string& batch)
{
    if (!m_runner.is_running() || !m_runner.client() || !m_runner.api_calls_allowed() || !m_steps.quiet_for_text()) {
        return false;
    }
    const auto current_gate = gate();
    // The gate knows chat as an event on the stream, as it knows a screen change.
    current_gate->register_screen_event();
    if (!current_gate->can_comment(VIEWER_COMMENTS_IMPORTANCE).allowed || !m_steps.send_viewer_comments(batch)) {
        return false;
    }
    current_gate->register_ai_speech(true);
    m_runner.log(m_texts.viewer_comments_log);
    _publish_stats();
    return true;
}

void Conversation::look_now()
{
    if (!m_runner.is_running()) {
        return;
    }
    const auto capture = m_runner.capture();
    if (!capture || !capture->is_running()) {
        m_runner.log("画面を見る設定がオフか、まだ準備中のため、今の画面を送れません。", "warning");
        return;
    }
    m_look_now_pending = true;
    capture->request_snapshot();
    m_runner.log(m_texts.look_now_log);
}

VisionEvent Conversation::observe(const CaptureFrame& frame)
{
    const VisionEvent vision = m_vision.analyze(frame.jpeg_bytes, frame.diff_score, frame.is_initial);
    gate()->register_screen_event();
    if (frame.importance >= MEMORABLE_SCREEN_IMPORTANCE && !frame.is_initial) {
        m_memory.add_event("screen", frame.summary, frame.importance);
    }
    return vision;
}

std::vector<std::string> Conversation::recent_transcript() const
{
    std::lock_guard lock(m_transcript_lock);
    return { m_transcript.begin(), m_transcript.end() };
}

void Conversation::summary_counted(const ReplyTokens& tokens)
{
    m_runner.log(m_reply_costs.reply_line(m_controller.cost_usd(), tokens.input, tokens.output));
    m_runner.refresh_budget(m_controller.cost_usd(), true);
    _publish_stats();
}

void Conversation::_add_transcript_line(std::string line)
{
    std::lock_guard lock(m_transcript_lock);
    m_transcript.push_back(truncate_code_points(line, SessionMemories::TRANSCRIPT_LINE_CHARS));
    while (m_transcript.size() > SessionMemories::TRANSCRIPT_LINES) {
        m_transcript.pop_front();
    }
}

void Conversation::_publish_stats()
{
    emit m_controller.stats_changed(m_controller.stats_snapshot());
}

} // namespace brivane
