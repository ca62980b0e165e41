// The response-turn half of the Gemini Live client: which model output belongs to which reply, when a
// reply has started and when it is over. Replies are numbered by a generation counter so that late
// output and timers of an abandoned reply cannot touch the next one; every completion timer carries
// a token so that one fired after it was replaced or cancelled does nothing.

#include "gemini/gemini_live_client_core.h"

#include "common/text.h"

#include <QByteArray>

#include <algorithm>

namespace brivane {

namespace {

const Json& field_or(const Json& object, std::string_view name, std::string_view alternative)
{
    const Json& value = json_field(object, name);
    return value.is_null() ? json_field(object, alternative) : value;
}

bool is_true(const Json& value)
{
    return value.is_boolean() && value.get<bool>();
}

std::string text_of(const Json& object)
{
    if (!object.is_object()) {
        return {};
    }
    const Json& text = json_field(object, "text");
    return text.is_string() ? text.get<std::string>() : std::string();
}

} // namespace

bool GeminiLiveClient::Core::is_response_active() const
{
    std::lock_guard lock(m_state_mutex);
    return m_response_requested || m_response_active;
}

void GeminiLiveClient::Core::_reset_turn_state_locked()
{
    _cancel_turn_complete_timer_locked();
    m_response_active = false;
    m_response_requested = false;
    m_response_kind = false;
    m_response_interrupted = false;
    m_speech_interrupt_notified = false;
    m_input_transcript.clear();
    m_output_transcript.clear();
    m_turn_complete_received = false;
    m_generation_complete_received = false;
    m_turn_complete_time = 0.0;
    m_response_audio_bytes = 0;
}

void GeminiLiveClient::Core::_reset_connection_state()
{
    std::lock_guard lock(m_state_mutex);
    _reset_turn_state_locked();
    ++m_response_generation;
    m_latest_usage = Json::object();
    m_last_image_time = 0.0;
}

std::optional<std::uint64_t> GeminiLiveClient::Core::_begin_response_request(bool proactive)
{
    std::lock_guard lock(m_state_mutex);
    if (m_response_active || m_response_requested) {
        return std::nullopt;
    }
    _cancel_turn_complete_timer_locked();
    ++m_response_generation;
    m_response_requested = true;
    m_response_kind = proactive;
    m_response_interrupted = false;
    m_speech_interrupt_notified = false;
    m_turn_complete_received = false;
    m_generation_complete_received = false;
    m_turn_complete_time = 0.0;
    m_response_audio_bytes = 0;
    m_latest_usage = Json::object();
    // The transcripts stay: what the player said since the last finished turn goes with this one.
    return m_response_generation;
}

void GeminiLiveClient::Core::_rollback_response_request(std::uint64_t generation)
{
    std::lock_guard lock(m_state_mutex);
    if (m_response_generation != generation) {
        return;
    }
    _cancel_turn_complete_timer_locked();
    ++m_response_generation;
    m_response_requested = false;
    m_response_kind = false;
    m_response_interrupted = false;
    m_speech_interrupt_notified = false;
    m_turn_complete_received = false;
    m_generation_complete_received = false;
    m_turn_complete_time = 0.0;
    m_response_audio_bytes = 0;
    m_latest_usage = Json::object();
}

bool GeminiLiveClient::Core::_mark_response_started()
{
    bool kind = false;
    {
        std::lock_guard lock(m_state_mutex);
        if (m_response_interrupted || m_connection.stop_requested()) {
            return false;
        }
        if (m_response_active) {
            return true;
        }
        m_response_active = true;
        m_response_requested = false;
        kind = m_response_kind;
    }
    _report(m_callbacks.on_response_started, kind);
    return true;
}

void GeminiLiveClient::Core::_handle_server_content(const Json& content)
{
    if (is_true(json_field(content, "interrupted"))) {
        _handle_interruption();
        return;
    }
    const bool generation_complete = is_true(field_or(content, "generationComplete", "generation_complete"));
    const bool turn_complete = is_true(field_or(content, "turnComplete", "turn_complete"));

    if (generation_complete) {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(m_state_mutex);
            m_generation_complete_received = true;
            generation = m_response_generation;
        }
        _emit_diagnostic("Gemini generationCompleteを受信しました (response=" + std::to_string(generation) + ")");
        _defer_turn_completion_for_late_data();
    }
    if (turn_complete) {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(m_state_mutex);
            m_turn_complete_received = true;
            m_turn_complete_time = m_clock();
            generation = m_response_generation;
        }
        _emit_diagnostic("Gemini turnCompleteを受信しました (response=" + std::to_string(generation) + ")");
    }

    if (const std::string input = text_of(json_field(content, "inputTranscription")); !input.empty()) {
        std::lock_guard lock(m_state_mutex);
        m_input_transcript += input;
    }

    static const Json no_parts = Json::array();
    const Json& model_turn = json_field(content, "modelTurn");
    const Json& parts_field = model_turn.is_object() ? json_field(model_turn, "parts") : no_parts;
    const Json& parts = parts_field.is_array() ? parts_field : no_parts;
    const std::string output_text = text_of(json_field(content, "outputTranscription"));
    if (!parts.empty() || !output_text.empty()) {
        _defer_turn_completion_for_late_data();
    }

    for (const Json& part : parts) {
        if (!part.is_object()) {
            continue;
        }
        const Json& inline_data = field_or(part, "inlineData", "inline_data");
        if (!inline_data.is_object()) {
            continue;
        }
        const Json& data = json_field(inline_data, "data");
        const Json& mime_type = field_or(inline_data, "mimeType", "mime_type");
        if (!data.is_string() || data.get_ref<const std::string&>().empty() || !mime_type.is_string()
            || !mime_type.get_ref<const std::string&>().starts_with("audio/")) {
            continue;
        }
        const std::string& encoded = data.get_ref<const std::string&>();
        const auto decoded
            = QByteArray::fromBase64Encoding(QByteArray(encoded.data(), static_cast<qsizetype>(encoded.size())),
                QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            _emit_error("Gemini音声データを読めません: invalid Base64 data", ReportKind::unreadable);
            continue;
        }
        // The voice is 24 kHz PCM16 mono whatever rate the MIME type names.
        if (_mark_response_started() && !decoded.decoded.isEmpty()) {
            std::string pcm(decoded.decoded.constData(), static_cast<std::size_t>(decoded.decoded.size()));
            {
                std::lock_guard lock(m_state_mutex);
                m_response_audio_bytes += pcm.size();
            }
            _report(m_callbacks.on_audio, pcm);
        }
    }

    if (!output_text.empty() && _mark_response_started()) {
        {
            std::lock_guard lock(m_state_mutex);
            m_output_transcript += output_text;
        }
        _report(m_callbacks.on_assistant_transcript_delta, output_text);
    }

    if (turn_complete) {
        _schedule_finish_turn();
    }
}

void GeminiLiveClient::Core::_handle_interruption()
{
    bool had_reply = false;
    bool report_barge_in = false;
    std::uint64_t old_generation = 0;
    std::uint64_t old_audio_bytes = 0;
    {
        std::lock_guard lock(m_state_mutex);
        had_reply
            = m_response_active || m_response_requested || !m_input_transcript.empty() || !m_output_transcript.empty();
        old_generation = m_response_generation;
        old_audio_bytes = m_response_audio_bytes;
        report_barge_in = had_reply && !m_speech_interrupt_notified;
        _reset_turn_state_locked();
        ++m_response_generation;
        m_response_interrupted = true;
        m_speech_interrupt_notified = true;
        m_latest_usage = Json::object();
    }
    if (had_reply) {
        _emit_diagnostic("Gemini server interrupted the response (response=" + std::to_string(old_generation)
            + ", audio_bytes=" + std::to_string(old_audio_bytes) + ")");
    }
    if (report_barge_in && m_options.microphone_enabled) {
        _report(m_callbacks.on_user_speech_started);
    }
}

void GeminiLiveClient::Core::_arm_turn_complete_timer_locked(std::uint64_t generation, double delay_seconds)
{
    _cancel_turn_complete_timer_locked();
    const std::uint64_t token = ++m_completion_timer_token;
    // Scheduling under the lock is safe: the scheduler never runs a callback on this thread and
    // takes none of our locks, and a timer stored here can always be cancelled by the next holder.
    m_completion_timer = m_scheduler->schedule(
        std::max(0.0, delay_seconds), [this, generation, token] { _finish_turn_after_grace(generation, token); });
    m_completion_timer_generation = generation;
}

void GeminiLiveClient::Core::_cancel_turn_complete_timer_locked()
{
    const auto timer = m_completion_timer;
    m_completion_timer.reset();
    m_completion_timer_generation.reset();
    ++m_completion_timer_token;
    if (timer) {
        m_scheduler->cancel(*timer);
    }
}

void GeminiLiveClient::Core::_schedule_finish_turn()
{
    std::lock_guard lock(m_state_mutex);
    if (m_response_interrupted || !(m_response_active || m_response_requested) || !m_turn_complete_received) {
        return;
    }
    if (m_completion_timer && m_completion_timer_generation == m_response_generation) {
        return;
    }
    _arm_turn_complete_timer_locked(m_response_generation, TURN_COMPLETE_GRACE_SECONDS);
}

void GeminiLiveClient::Core::_defer_turn_completion_for_late_data()
{
    std::lock_guard lock(m_state_mutex);
    if (!m_completion_timer || !m_completion_timer_generation || m_response_interrupted) {
        return;
    }
    _arm_turn_complete_timer_locked(*m_completion_timer_generation, TURN_COMPLETE_GRACE_SECONDS);
}

void GeminiLiveClient::Core::_finish_turn_after_grace(std::uint64_t generation, std::uint64_t token)
{
    {
        std::lock_guard lock(m_state_mutex);
        if (token != m_completion_timer_token || m_completion_timer_generation != generation || m_response_interrupted
            || !(m_response_active || m_response_requested)) {
            return;
        }
        if (!m_generation_complete_received) {
            const double elapsed = std::max(0.0, m_clock() - m_turn_complete_time);
            const double remaining = GENERATION_COMPLETE_FALLBACK_SECONDS - elapsed;
            if (remaining > 0.0) {
                _arm_turn_complete_timer_locked(generation, std::min(COMPLETION_RETRY_SECONDS, remaining));
                return;
            }
        }
    }
    _finish_turn(generation, token);
}

void GeminiLiveClient::Core::_finish_turn(
    std::optional<std::uint64_t> expected_generation, std::optional<std::uint64_t> expected_token)
{
    std::string input_transcript;
    std::string output_transcript;
    bool kind = false;
    Json usage;
    std::uint64_t generation = 0;
    std::uint64_t audio_bytes = 0;
    bool generation_complete = false;
    {
        std::lock_guard lock(m_state_mutex);
        if (expected_generation
            && (*expected_generation != m_response_generation
                || m_completion_timer_generation != expected_generation)) {
            return;
        }
        if (expected_token && *expected_token != m_completion_timer_token) {
            return;
        }
        if (m_response_interrupted || !(m_response_active || m_response_requested)) {
            return;
        }
        input_transcript = trim_white_space(m_input_transcript);
        output_transcript = trim_white_space(m_output_transcript);
        kind = m_response_kind;
        usage = m_latest_usage;
        generation = m_response_generation;
        audio_bytes = m_response_audio_bytes;
        generation_complete = m_generation_complete_received;
        // The generation stays and the usage is kept: they describe the turn that just ended.
        _reset_turn_state_locked();
    }

    if (!input_transcript.empty()) {
        _report(m_callbacks.on_user_transcript, input_transcript);
    }
    if (!output_transcript.empty()) {
        _report(m_callbacks.on_assistant_transcript, output_transcript, kind);
    }
    const Json& total = field_or(usage, "totalTokenCount", "total_token_count");
    const std::string total_text
        = total.is_null() ? std::string("unknown") : (total.is_string() ? total.get<std::string>() : total.dump());
    _emit_diagnostic("Gemini reply finished (response=" + std::to_string(generation) + ", audio_bytes="
        + std::to_string(audio_bytes) + ", transcript_chars=" + std::to_string(code_point_count(output_transcript))
        + ", generation_complete=" + (generation_complete ? "yes" : "fallback") + ", total_tokens=" + total_text + ")");
    _report(m_callbacks.on_response_done, usage.is_object() ? usage : Json::object());
}

} // namespace brivane
