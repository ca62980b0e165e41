#include "gemini/gemini_live_client.h"

#include "common/text.h"
#include "gemini/gemini_instructions.h"
#include "gemini/gemini_live_client_core.h"
#include "gemini/gemini_settings.h"
#include "net/server_frame.h"
#include "net/service_endpoint.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

namespace brivane {

namespace {

constexpr std::array<std::string_view, 4> THINKING_LEVELS { "low", "medium", "high", "minimal" };
constexpr std::string_view DEFAULT_VOICE = "Kore";
constexpr std::string_view MODEL_PREFIX = "models/";

std::string to_base64(std::string_view bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::string upper_ascii(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    return result;
}

// The text form of a JSON value: a text as itself, anything else as its JSON.
std::string json_text(const Json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string serialise(const Json& message)
{
    // Non-ASCII characters go out as they are; invalid UTF-8 becomes U+FFFD instead of failing.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One microphone chunk as a realtime-input message.
std::string audio_frame(std::string_view pcm)
{
    Json message;
    message["realtimeInput"]["audio"] = Json {
        { "data", to_base64(pcm) },
        { "mimeType", "audio/pcm;rate=" + std::to_string(GeminiLiveClient::INPUT_SAMPLE_RATE) },
    };
    return serialise(message);
}

GeminiLiveClientOptions normalised(GeminiLiveClientOptions options)
{
    options.api_key = trim_white_space(options.api_key);
    options.model = trim_white_space(options.model);
    if (options.model.empty()) {
        options.model = std::string(gemini::GEMINI_DEFAULT_MODEL);
    }
    options.voice = trim_white_space(options.voice);
    if (options.voice.empty()) {
        options.voice = std::string(DEFAULT_VOICE);
    }
    options.response_length_level = std::clamp(options.response_length_level, 0, 100);
    if (std::find(THINKING_LEVELS.begin(), THINKING_LEVELS.end(), options.thinking_level) == THINKING_LEVELS.end()) {
        options.thinking_level = "low";
    }
    options.max_output_tokens
        = std::clamp(options.max_output_tokens, gemini::GEMINI_MIN_OUTPUT_TOKENS, gemini::GEMINI_MAX_OUTPUT_TOKENS);
    return options;
}

ReconnectingConnectionOptions connection_options(
    const GeminiLiveClientOptions& options, const GeminiLiveClientEnvironment& environment, const MonotonicClock& clock)
{
    ReconnectingConnectionOptions result;
    result.reader_thread_name = "gemini-websocket";
    result.socket.ping_interval_seconds = GeminiLiveClient::PING_INTERVAL_SECONDS;
    result.socket.pong_timeout_seconds = GeminiLiveClient::PONG_TIMEOUT_SECONDS;
    result.socket.ping_payload = std::string(GeminiLiveClient::PING_PAYLOAD);
    result.secrets = { options.api_key };
    result.max_unsent_bytes = GeminiLiveClient::AUDIO_QUEUE_CHUNKS
        * audio_frame(std::string(GeminiLiveClient::AUDIO_CHUNK_BYTES, '\0')).size();
    result.clock = clock;
    result.retry_wait = environment.retry_wait;
    return result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

GeminiLiveClient::Core::Core(
    GeminiLiveClientOptions options, GeminiLiveCallbacks callbacks, GeminiLiveClientEnvironment environment)
    : m_options(normalised(std::move(options)))
    , m_callbacks(std::move(callbacks))
    , m_clock(environment.clock ? environment.clock : system_monotonic_clock())
    , m_scheduler(environment.timer_scheduler ? environment.timer_scheduler
                                              : std::make_shared<TimerScheduler>("gemini-turn-timer"))
    , m_connection(connection_options(m_options, environment, m_clock), [this] {
        ReconnectingConnectionHooks hooks;
        hooks.on_attempt = [this] { _on_attempt(); };
        hooks.on_open = [this] { _on_open(); };
        hooks.on_message = [this](const std::string& payload, bool is_binary) { _on_message(payload, is_binary); };
        hooks.on_socket_error = [this](const std::string& text) { _on_ws_error(text); };
        hooks.on_close = [this](int code, const std::string& reason) {
            _on_close(code > 0 ? std::optional<int>(code) : std::nullopt, reason);
        };
        hooks.on_run_failure = [this](const std::string& failure) { _emit_error("Gemini接続エラー: " + failure); };
        hooks.on_retry = [this](int delay_seconds) {
            _emit_status(
                "Geminiとの接続を" + std::to_string(delay_seconds) + "秒後にやり直します", SessionState::retrying);
        };
        hooks.on_finished = [this] { _on_finished(); };
        hooks.on_audio_send_failed = [this] { _emit_error("Gemini送信エラー: the connection is not open"); };
        return hooks;
    }())
{
}

GeminiLiveClient::Core::~Core()
{
    // No thread of the connection holds this core any more. A pending end-of-turn timer is
    // dropped; one that has already begun must end before the state goes away.
    {
        std::lock_guard lock(m_state_mutex);
        _cancel_turn_complete_timer_locked();
    }
    m_scheduler->wait_while_running();
}

void GeminiLiveClient::Core::start()
{
    if (m_connection.on_reader_thread() || m_connection.is_running()) {
        return;
    }
    if (m_options.api_key.empty()) {
        _emit_error("GEMINI_API_KEY が見つかりません。Gemini版の設定を開いてください。", ReportKind::refused);
        return;
    }
    const ServiceEndpoint endpoint = endpoint_with_override(WS_ENDPOINT, ENDPOINT_OVERRIDE_VARIABLE);
    if (endpoint.url.empty()) {
        // The key (in the URL) would travel to a place the program cannot vouch for: nothing is
        // sent, and no retry could mend the setting.
        _emit_error("Gemini接続エラー: " + endpoint.refusal);
        _emit_status("Gemini接続を停止しました", SessionState::error);
        return;
    }
    {
        std::lock_guard lock(m_state_mutex);
        m_resumption_handle.clear();
    }
    _reset_connection_state();
    (void)m_connection.start(_build_url(), {}, shared_from_this());
}

void GeminiLiveClient::Core::stop()
{
    m_connection.stop();
    _reset_connection_state();
}

// ---------------------------------------------------------------------------------------------
// Connection

std::string GeminiLiveClient::Core::_build_url() const
{
    const ServiceEndpoint endpoint = endpoint_with_override(WS_ENDPOINT, ENDPOINT_OVERRIDE_VARIABLE);
    if (endpoint.url.empty()) {
        return {};
    }
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(m_options.api_key));
    return endpoint.url + "?key=" + encoded.toStdString();
}

void GeminiLiveClient::Core::_on_attempt()
{
    m_setup_accepted = false;
    _reset_connection_state();
    _emit_status("Geminiへ接続中…", SessionState::connecting);
}

void GeminiLiveClient::Core::_on_finished()
{
    if (m_connection.stop_requested()) {
        _emit_status("Gemini接続を終了しました", SessionState::disconnected);
    } else {
        _emit_status("Gemini接続を停止しました", SessionState::error);
    }
}

void GeminiLiveClient::Core::_on_open()
{
    if (_send(_build_setup_message())) {
        _emit_status("Geminiの準備をしています…", SessionState::connecting);
    }
}

void GeminiLiveClient::Core::_on_close(std::optional<int> code, const std::string& /*reason*/)
{
    const bool before_setup = !m_setup_accepted.exchange(false);
    _reset_connection_state();
    // The service answers a setup it will not serve by closing the connection before accepting
    // it, with a policy close (1008) for a model it does not offer for live sessions; a payload it
    // cannot read (1007) is refused the same at any time. No reconnect can mend either: the
    // setting has to change. A policy close of a running session is retried like any other.
    const bool model_refused = before_setup && code == 1008;
    const bool rejected = code == 1007 || model_refused;
    if (rejected) {
        m_connection.end_after_this_connection();
    }
    if (m_connection.stop_requested()) {
        return;
    }
    if (model_refused) {
        _emit_error("Geminiのモデル名を確認してください: " + m_options.model, ReportKind::refused);
    }
    if (rejected) {
        _emit_error("Geminiの接続設定が受け付けられません", ReportKind::refused);
    } else if (code) {
        _emit_status("Geminiソケットが閉じました（" + std::to_string(*code) + "）", SessionState::disconnected);
    }
}

void GeminiLiveClient::Core::_on_ws_error(const std::string& error_text)
{
    // A failure of the transport, retried; the service refuses a setup with a close (see _on_close).
    _emit_error("Gemini WebSocket: " + _safe_message(error_text));
}

// ---------------------------------------------------------------------------------------------
// Outgoing messages

Json GeminiLiveClient::Core::_build_setup_message() const
{
    std::string model = m_options.model;
    if (model.starts_with(MODEL_PREFIX)) {
        model.erase(0, MODEL_PREFIX.size());
    }
    std::string handle;
    {
        std::lock_guard lock(m_state_mutex);
        handle = m_resumption_handle;
    }
    Json setup = Json::object();
    setup["model"] = std::string(MODEL_PREFIX) + model;
    setup["generationConfig"] = Json {
        { "responseModalities", Json::array({ "AUDIO" }) },
        { "speechConfig", { { "voiceConfig", { { "prebuiltVoiceConfig", { { "voiceName", m_options.voice } } } } } } },
        { "thinkingConfig", { { "thinkingLevel", upper_ascii(m_options.thinking_level) } } },
        { "maxOutputTokens", m_options.max_output_tokens },
    };
    std::string instruction = gemini::build_instructions(m_options.system_prompt, m_options.character_preset,
        m_options.speech_level, m_options.roast_intensity, m_options.response_length_level);
    if (!m_options.earlier_notes.empty()) {
        instruction += "\n\n" + m_options.earlier_notes;
    }
    setup["systemInstruction"] = Json { { "parts", Json::array({ Json { { "text", instruction } } }) } };
    setup["inputAudioTranscription"] = Json::object();
    setup["outputAudioTranscription"] = Json::object();
    setup["sessionResumption"] = handle.empty() ? Json::object() : Json { { "handle", handle } };
    setup["contextWindowCompression"] = Json { { "slidingWindow", Json::object() } };
    if (!m_options.microphone_enabled) {
        // Typed text and queued observations must not barge into a reply that is playing.
        setup["realtimeInputConfig"] = Json { { "activityHandling", "NO_INTERRUPTION" } };
    }
    Json message = Json::object();
    message["setup"] = std::move(setup);
    return message;
}

std::string GeminiLiveClient::Core::_build_proactive_instruction(std::string_view memory_context, bool periodic) const
{
    return gemini::build_observation_instruction(
        memory_context, periodic, m_options.response_length_level, m_options.roast_intensity);
}

bool GeminiLiveClient::Core::_send(const Json& message)
{
    const auto result = m_connection.send(serialise(message));
    if (result == ReconnectingConnection::SendResult::refused) {
        _emit_error("Gemini送信エラー: the connection is not open");
    }
    return result == ReconnectingConnection::SendResult::sent;
}

bool GeminiLiveClient::Core::send_audio(std::string_view pcm)
{
    if (pcm.empty() || m_connection.stop_requested() || !is_connected()) {
        return false;
    }
    pcm = pcm.substr(0, pcm.size() - pcm.size() % 2);
    if (pcm.empty()) {
        return false;
    }
    if (m_options.microphone_enabled) {
        // The player speaks again: the interruption is over and the next reply may play.
        std::lock_guard lock(m_state_mutex);
        if (m_response_interrupted) {
            m_response_interrupted = false;
            m_speech_interrupt_notified = false;
        }
    }
    return m_connection.send_audio(audio_frame(pcm));
}

bool GeminiLiveClient::Core::send_image(std::string_view jpeg)
{
    if (!is_connected() || jpeg.empty() || m_connection.congested()) {
        return false;
    }
    {
        std::lock_guard lock(m_state_mutex);
        if (m_response_requested || m_response_active) {
            return false;
        }
        const double now = m_clock();
        if (m_last_image_time > 0.0 && now - m_last_image_time < MIN_IMAGE_INTERVAL_SECONDS) {
            return false;
        }
        m_last_image_time = now;
    }
    Json message;
    message["realtimeInput"]["video"] = Json { { "data", to_base64(jpeg) }, { "mimeType", "image/jpeg" } };
    return _send(message);
}

bool GeminiLiveClient::Core::send_text(std::string_view text)
{
    return _send_text_input(truncate_code_points(trim_white_space(text), MAX_TEXT_INPUT_LENGTH), false);
}

bool GeminiLiveClient::Core::send_screen_observation(
    std::string_view jpeg, std::string_view memory_context, bool periodic)
{
    if (!is_connected() || jpeg.empty() || m_connection.stop_requested()) {
        return false;
    }
    if (m_connection.congested()) {
        return false; // a stalled uplink needs its room for the player's voice
    }
    const std::string instruction = _build_proactive_instruction(memory_context, periodic);
    const double now = m_clock();
    {
        std::lock_guard lock(m_state_mutex);
        if (m_last_image_time > 0.0 && now - m_last_image_time < MIN_IMAGE_INTERVAL_SECONDS) {
            return false;
        }
    }
    const auto generation = _begin_response_request(true);
    if (!generation) {
        return false;
    }
    Json message;
    message["realtimeInput"] = Json {
        { "video", { { "mimeType", "image/jpeg" }, { "data", to_base64(jpeg) } } },
        { "text", truncate_code_points(instruction, MAX_INSTRUCTION_LENGTH) },
    };
    if (!_send(message)) {
        _rollback_response_request(*generation);
        return false;
    }
    std::lock_guard lock(m_state_mutex);
    if (m_response_generation == *generation) {
        m_last_image_time = now;
    }
    return true;
}

bool GeminiLiveClient::Core::request_proactive_comment(std::string_view memory_context, bool periodic)
{
    const std::string instruction = _build_proactive_instruction(memory_context, periodic);
    return _send_text_input(truncate_code_points(instruction, MAX_INSTRUCTION_LENGTH), true);
}

bool GeminiLiveClient::Core::_send_text_input(std::string_view text, bool proactive)
{
    if (!is_connected() || text.empty() || m_connection.stop_requested()) {
        return false;
    }
    const auto generation = _begin_response_request(proactive);
    if (!generation) {
        return false;
    }
    Json message;
    message["realtimeInput"]["text"] = std::string(text);
    if (!_send(message)) {
        _rollback_response_request(*generation);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void GeminiLiveClient::Core::_on_message(const std::string& payload, bool /*is_binary*/)
{
    // Text frames arrive as UTF-8 too; both kinds are checked alike.
    ServerFrame frame = read_server_frame(payload);
    if (!frame.value) {
        _emit_error("Geminiイベントを読めません: " + _safe_message(frame.failure), ReportKind::unreadable);
        return;
    }
    const Json& message = *frame.value;
    if (!message.is_object()) {
        _emit_error(
            "Geminiイベントを読めません: " + _safe_message("the message is not a JSON object"), ReportKind::unreadable);
        return;
    }

    if (const Json& usage = json_field(message, "usageMetadata"); usage.is_object()) {
        std::lock_guard lock(m_state_mutex);
        m_latest_usage = usage;
    }

    if (message.contains("setupComplete") && !message["setupComplete"].is_null()) {
        m_setup_accepted = true;
        m_connection.mark_ready();
        _emit_status("Geminiに接続しました", SessionState::connected);
        _report(m_callbacks.on_session_ready);
        return;
    }

    const Json* update = &json_field(message, "sessionResumptionUpdate");
    if (update->is_null()) {
        update = &json_field(message, "session_resumption_update");
    }
    if (update->is_object() && json_field(*update, "resumable") == Json(true)) {
        const Json* handle = &json_field(*update, "newHandle");
        if (!update->contains("newHandle")) {
            handle = &json_field(*update, "new_handle");
        }
        if (handle->is_string() && !handle->get_ref<const std::string&>().empty()) {
            {
                std::lock_guard lock(m_state_mutex);
                m_resumption_handle = handle->get<std::string>();
            }
            _emit_status("Geminiの接続再開情報を更新しました", SessionState::connected);
        }
    }

    if (const Json& content = json_field(message, "serverContent"); content.is_object()) {
        _handle_server_content(content);
        return;
    }

    if (message.contains("goAway") && !message["goAway"].is_null()) {
        // The server closes the socket itself; the loop then reconnects at once with the stored
        // handle, so that the conversation goes on without a gap.
        m_connection.resume_at_once();
        _emit_status("Geminiから接続終了の予告を受け取りました", SessionState::retrying);
        return;
    }

    if (const Json& error = json_field(message, "error"); error.is_object()) {
        _handle_server_error(error);
    }
}

ReportKind GeminiLiveClient::error_kind(std::string_view status, int code)
{
    constexpr std::array<std::pair<std::string_view, int>, 4> REFUSALS { {
        { "INVALID_ARGUMENT", 400 },
        { "UNAUTHENTICATED", 401 },
        { "PERMISSION_DENIED", 403 },
        { "NOT_FOUND", 404 },
    } };
    for (const auto& [name, http_code] : REFUSALS) {
        if (status == name || (status.empty() && code == http_code)) {
            return ReportKind::refused;
        }
    }
    return ReportKind::plain;
}

void GeminiLiveClient::Core::_handle_server_error(const Json& error)
{
    const std::string status = error.contains("status") ? json_text(error["status"]) : std::string();
    const int code = error.contains("code") && error["code"].is_number_integer() ? error["code"].get<int>() : 0;
    const std::string text = error.contains("message") ? bounded_failure_text(json_text(error["message"]))
                                                       : std::string("Gemini APIエラー");
    const ReportKind kind = GeminiLiveClient::error_kind(status, code);
    if (kind == ReportKind::refused) {
        m_connection.end_after_this_connection();
    }
    _emit_error("Gemini: " + _safe_message(text), kind);
}

// ---------------------------------------------------------------------------------------------
// Redaction and callbacks

void GeminiLiveClient::Core::_emit_status(const std::string& message, SessionState state)
{
    _report(m_callbacks.on_status, message, state);
}

void GeminiLiveClient::Core::_emit_error(const std::string& message, ReportKind kind)
{
    _report(m_callbacks.on_error, SessionError { kind, _safe_message(message) });
}

void GeminiLiveClient::Core::_emit_diagnostic(const std::string& message)
{
    // A diagnostic is a log line; whatever goes wrong in it must not disturb the turn.
    _report(m_callbacks.on_diagnostic, message);
}

// ---------------------------------------------------------------------------------------------
// The client

GeminiLiveClient::GeminiLiveClient(
    GeminiLiveClientOptions options, GeminiLiveCallbacks callbacks, GeminiLiveClientEnvironment environment)
    : m_core(std::make_shared<Core>(std::move(options), std::move(callbacks), std::move(environment)))
{
}

GeminiLiveClient::~GeminiLiveClient()
{
    m_core->stop();
    // A thread held up past the stop keeps the core alive, but nobody is listening any more.
    m_core->close_reports();
}

void GeminiLiveClient::start()
{
    m_core->start();
}

void GeminiLiveClient::stop()
{
    m_core->stop();
}

bool GeminiLiveClient::is_connected() const
{
    return m_core->is_connected();
}

bool GeminiLiveClient::is_response_active() const
{
    return m_core->is_response_active();
}

std::size_t GeminiLiveClient::unsent_bytes() const
{
    return m_core->unsent_bytes();
}

bool GeminiLiveClient::send_audio(std::string_view pcm)
{
    return m_core->send_audio(pcm);
}

bool GeminiLiveClient::send_image(std::string_view jpeg, std::string_view /*memory_context*/)
{
    return m_core->send_image(jpeg);
}

bool GeminiLiveClient::send_text(std::string_view text)
{
    return m_core->send_text(text);
}

bool GeminiLiveClient::send_screen_observation(std::string_view jpeg, std::string_view memory_context, bool periodic)
{
    return m_core->send_screen_observation(jpeg, memory_context, periodic);
}

bool GeminiLiveClient::request_proactive_comment(std::string_view memory_context, bool periodic)
{
    return m_core->request_proactive_comment(memory_context, periodic);
}

bool GeminiLiveClient::truncate_last_response(int /*played_ms*/)
{
    return false;
}

bool GeminiLiveClient::cancel_response()
{
    return false;
}

const GeminiLiveClientOptions& GeminiLiveClient::options() const
{
    return m_core->m_options;
}

Json GeminiLiveClient::_build_setup_message() const
{
    return m_core->_build_setup_message();
}

std::string GeminiLiveClient::_build_proactive_instruction(std::string_view memory_context, bool periodic) const
{
    return m_core->_build_proactive_instruction(memory_context, periodic);
}

std::string GeminiLiveClient::_build_url() const
{
    return m_core->_build_url();
}

std::string GeminiLiveClient::_safe_message(std::string_view text) const
{
    return m_core->_safe_message(text);
}

void GeminiLiveClient::_on_message(const std::string& payload, bool is_binary)
{
    m_core->_on_message(payload, is_binary);
}

} // namespace brivane
