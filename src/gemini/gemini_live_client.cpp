#include "gemini/gemini_live_client.h"

#include "common/text.h"
#include "common/thread_name.h"
#include "gemini/gemini_instructions.h"
#include "gemini/gemini_settings.h"
#include "net/websocket_connection.h"

#include <QByteArray>
#include <QRegularExpression>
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

bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers)
{
    return std::any_of(
        markers.begin(), markers.end(), [&](std::string_view marker) { return text.find(marker) != text.npos; });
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

} // namespace

GeminiLiveClient::GeminiLiveClient(
    GeminiLiveClientOptions options, GeminiLiveCallbacks callbacks, GeminiLiveClientEnvironment environment)
    : m_options(std::move(options))
    , m_callbacks(std::move(callbacks))
    , m_clock(environment.clock ? std::move(environment.clock) : system_monotonic_clock())
    , m_retry_wait(std::move(environment.retry_wait))
    , m_scheduler(environment.timer_scheduler)
{
    m_options.api_key = trim_white_space(m_options.api_key);
    m_options.model = trim_white_space(m_options.model);
    if (m_options.model.empty()) {
        m_options.model = std::string(gemini::GEMINI_DEFAULT_MODEL);
    }
    m_options.voice = trim_white_space(m_options.voice);
    if (m_options.voice.empty()) {
        m_options.voice = std::string(DEFAULT_VOICE);
    }
    m_options.response_length_level = std::clamp(m_options.response_length_level, 0, 100);
    if (std::find(THINKING_LEVELS.begin(), THINKING_LEVELS.end(), m_options.thinking_level) == THINKING_LEVELS.end()) {
        m_options.thinking_level = "low";
    }
    m_options.max_output_tokens
        = std::clamp(m_options.max_output_tokens, gemini::GEMINI_MIN_OUTPUT_TOKENS, gemini::GEMINI_MAX_OUTPUT_TOKENS);
    if (!m_scheduler) {
        m_scheduler = std::make_shared<TimerScheduler>("gemini-turn-timer");
    }
}

GeminiLiveClient::~GeminiLiveClient()
{
    stop();
    {
        std::lock_guard lifecycle(m_lifecycle_mutex);
        for (auto& thread : m_lingering_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        m_lingering_threads.clear();
    }
    // stop() cancelled the pending timer; a callback that had already begun must end before the
    // client's state goes away.
    m_scheduler->wait_while_running();
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void GeminiLiveClient::start()
{
    if (_on_reader_thread()) {
        return; // the reader thread cannot wait for itself to end
    }
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (m_reader_thread.joinable() && m_reader_finished && !m_reader_finished->is_set()) {
        return;
    }
    if (m_options.api_key.empty()) {
        _emit_error("GEMINI_API_KEY が見つかりません。Gemini版の設定を開いてください。");
        return;
    }
    // Threads of an earlier session (ended by a fatal error without stop, or outliving their
    // stop) have to be gone before the flags that they read are cleared.
    if (m_sender_thread.joinable() || m_reader_thread.joinable()) {
        m_stop.set();
        (void)m_audio_queue.try_push(std::nullopt);
        m_audio_queue.wake();
        _join_threads(true);
    }
    for (auto& thread : m_lingering_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    m_lingering_threads.clear();

    m_stop.clear();
    {
        std::lock_guard lock(m_state_mutex);
        m_fatal_error = false;
        m_resumption_handle.clear();
    }
    m_audio_queue.clear();
    _reset_connection_state();

    m_sender_finished = std::make_shared<Event>();
    m_reader_finished = std::make_shared<Event>();
    m_sender_thread = std::thread([this, finished = m_sender_finished] {
        set_current_thread_name("gemini-audio-sender");
        _audio_sender_loop();
        finished->set();
    });
    m_reader_thread = std::thread([this, finished = m_reader_finished] {
        set_current_thread_name("gemini-websocket");
        _run_loop(*finished);
        finished->set();
    });
    m_reader_thread_id = m_reader_thread.get_id();
}

void GeminiLiveClient::stop()
{
    m_stop.set();
    m_connected.clear();
    _reset_connection_state();
    (void)m_audio_queue.try_push(std::nullopt);
    m_audio_queue.wake();

    std::shared_ptr<WebSocketConnection> socket;
    {
        std::lock_guard lock(m_state_mutex);
        socket = m_socket;
    }
    if (socket) {
        socket->close();
    }
    if (_on_reader_thread()) {
        // Joining itself is impossible: the loop sees the stop flag and ends on its own.
        return;
    }
    std::lock_guard lifecycle(m_lifecycle_mutex);
    _join_threads(true);
}

void GeminiLiveClient::_join_threads(bool bounded)
{
    const auto join_or_keep = [&](std::thread& thread, const std::shared_ptr<Event>& finished, double limit) {
        if (!thread.joinable()) {
            return;
        }
        if (!bounded || !finished || finished->wait_for(limit)) {
            thread.join();
        } else {
            m_lingering_threads.push_back(std::move(thread));
        }
        thread = std::thread();
    };
    join_or_keep(m_sender_thread, m_sender_finished, 1.0);
    join_or_keep(m_reader_thread, m_reader_finished, 2.5);
    m_reader_thread_id = std::thread::id();
}

bool GeminiLiveClient::_on_reader_thread() const
{
    return std::this_thread::get_id() == m_reader_thread_id;
}

bool GeminiLiveClient::is_connected() const
{
    return m_connected.is_set();
}

// ---------------------------------------------------------------------------------------------
// Connection loop

std::string GeminiLiveClient::_build_url() const
{
    const std::string endpoint = endpoint_with_override(WS_ENDPOINT, ENDPOINT_OVERRIDE_VARIABLE);
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(m_options.api_key));
    return endpoint + "?key=" + encoded.toStdString();
}

void GeminiLiveClient::_run_loop(Event& loop_ended)
{
    int attempt = 0;
    const auto should_end = [this] {
        if (m_stop.is_set()) {
            return true;
        }
        std::lock_guard lock(m_state_mutex);
        return m_fatal_error;
    };
    while (!should_end()) {
        m_connected.clear();
        _reset_connection_state();
        _emit_status("Geminiへ接続中…", "connecting");

        WebSocketHandlers handlers;
        handlers.on_open = [this] { _on_open(); };
        handlers.on_message = [this](const std::string& payload, bool is_binary) { _on_message(payload, is_binary); };
        handlers.on_error = [this](const std::string& text) { _on_ws_error(text); };
        handlers.on_close = [this](int code, const std::string& reason) {
            _on_close(code > 0 ? std::optional<int>(code) : std::nullopt, reason);
        };
        WebSocketOptions socket_options;
        socket_options.ping_interval_seconds = PING_INTERVAL_SECONDS;
        socket_options.pong_timeout_seconds = PONG_TIMEOUT_SECONDS;
        socket_options.ping_payload = std::string(PING_PAYLOAD);

        try {
            auto socket = std::make_shared<WebSocketConnection>(
                _build_url(), std::vector<WebSocketConnection::Header> {}, std::move(handlers), socket_options);
            bool cancelled = false;
            {
                std::lock_guard lock(m_state_mutex);
                // stop() reads the socket under this lock after setting the flag: checking here
                // means a socket stored after that read is never run.
                cancelled = m_stop.is_set();
                if (!cancelled) {
                    m_socket = socket;
                }
            }
            if (!cancelled) {
                socket->run();
            }
        } catch (const std::exception& failure) {
            _emit_error("Gemini接続エラー: " + _safe_message(failure.what()));
        } catch (...) {
            _emit_error("Gemini接続エラー: unknown failure");
        }
        {
            std::lock_guard lock(m_state_mutex);
            m_socket.reset();
        }
        m_connected.clear();

        if (should_end()) {
            break;
        }
        ++attempt;
        const int delay_seconds = 1 << std::min(attempt, 4);
        _emit_status("Geminiとの接続を" + std::to_string(delay_seconds) + "秒後にやり直します", "retrying");
        if (m_retry_wait) {
            m_retry_wait(static_cast<double>(delay_seconds), m_stop);
        } else {
            m_stop.wait_for(static_cast<double>(delay_seconds));
        }
    }
    m_connected.clear();
    // Marked before the last report, so that a start() prompted by it finds the loop over.
    loop_ended.set();
    if (m_stop.is_set()) {
        _emit_status("Gemini接続を終了しました", "disconnected");
    } else {
        _emit_status("Gemini接続を停止しました", "error");
    }
}

void GeminiLiveClient::_on_open()
{
    if (_send(_build_setup_message())) {
        _emit_status("Geminiの準備をしています…", "connecting");
    }
}

void GeminiLiveClient::_on_close(std::optional<int> code, const std::string& reason)
{
    m_connected.clear();
    _reset_connection_state();
    const std::string safe_reason = ascii_lower(_safe_message(reason));
    const bool rejected = (code && *code == 1007) || safe_reason.find("invalid argument") != std::string::npos;
    if (rejected) {
        std::lock_guard lock(m_state_mutex);
        m_fatal_error = true;
    }
    if (m_stop.is_set()) {
        return;
    }
    if (rejected) {
        _emit_status("Geminiの接続設定が受け付けられません", "error");
    } else if (code) {
        _emit_status("Geminiソケットが閉じました（" + std::to_string(*code) + "）", "disconnected");
    }
}

void GeminiLiveClient::_on_ws_error(const std::string& error_text)
{
    const std::string safe = _safe_message(error_text);
    if (contains_any(ascii_lower(safe), { "1007", "invalid argument", "invalid_argument" })) {
        std::lock_guard lock(m_state_mutex);
        m_fatal_error = true;
    }
    _emit_error("Gemini WebSocket: " + safe);
}

void GeminiLiveClient::_audio_sender_loop()
{
    while (!m_stop.is_set()) {
        auto item = m_audio_queue.pop_for(0.1);
        if (!item) {
            continue;
        }
        if (!item->has_value()) {
            break; // end marker
        }
        if (!m_connected.is_set()) {
            continue;
        }
        const std::string& pcm = **item;
        Json message;
        message["realtimeInput"]["audio"] = Json {
            { "data", to_base64(pcm) },
            { "mimeType", "audio/pcm;rate=" + std::to_string(INPUT_SAMPLE_RATE) },
        };
        (void)_send(message);
    }
}

// ---------------------------------------------------------------------------------------------
// Outgoing messages

Json GeminiLiveClient::_build_setup_message() const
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
    const std::string instruction = gemini::build_instructions(m_options.system_prompt, m_options.character_preset,
        m_options.speech_level, m_options.roast_intensity, m_options.response_length_level);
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

std::string GeminiLiveClient::_build_proactive_instruction(std::string_view memory_context, bool periodic) const
{
    return gemini::build_observation_instruction(
        memory_context, periodic, m_options.response_length_level, m_options.roast_intensity);
}

bool GeminiLiveClient::_send(const Json& message)
{
    std::shared_ptr<WebSocketConnection> socket;
    {
        std::lock_guard lock(m_state_mutex);
        socket = m_socket;
    }
    if (!socket) {
        return false;
    }
    const std::string text = serialise(message);
    bool sent = false;
    {
        std::lock_guard lock(m_send_mutex);
        sent = socket->send_text(text);
    }
    if (!sent) {
        _emit_error("Gemini送信エラー: " + _safe_message("the connection is not open"));
    }
    return sent;
}

bool GeminiLiveClient::send_audio(std::string_view pcm)
{
    if (pcm.empty() || m_stop.is_set() || !m_connected.is_set()) {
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
    return m_audio_queue.try_push(std::string(pcm));
}

bool GeminiLiveClient::send_image(std::string_view jpeg, std::string_view /*memory_context*/)
{
    if (!m_connected.is_set() || jpeg.empty()) {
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

bool GeminiLiveClient::send_text(std::string_view text)
{
    return _send_text_input(truncate_code_points(trim_white_space(text), MAX_TEXT_INPUT_LENGTH), false);
}

bool GeminiLiveClient::send_screen_observation(std::string_view jpeg, std::string_view memory_context, bool periodic)
{
    if (!m_connected.is_set() || jpeg.empty() || m_stop.is_set()) {
        return false;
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

bool GeminiLiveClient::request_proactive_comment(std::string_view memory_context, bool periodic)
{
    const std::string instruction = _build_proactive_instruction(memory_context, periodic);
    return _send_text_input(truncate_code_points(instruction, MAX_INSTRUCTION_LENGTH), true);
}

bool GeminiLiveClient::_send_text_input(std::string_view text, bool proactive)
{
    if (!m_connected.is_set() || text.empty() || m_stop.is_set()) {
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

bool GeminiLiveClient::truncate_last_response(int /*played_ms*/)
{
    return false;
}

bool GeminiLiveClient::cancel_response()
{
    return false;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void GeminiLiveClient::_on_message(const std::string& payload, bool /*is_binary*/)
{
    // Text frames arrive as UTF-8 too; both kinds are checked alike.
    Json message;
    if (!is_valid_utf8(payload)) {
        _emit_error("Geminiイベントを読めません: " + _safe_message("the message is not valid UTF-8"));
        return;
    }
    try {
        message = Json::parse(payload);
    } catch (const std::exception& failure) {
        _emit_error("Geminiイベントを読めません: " + _safe_message(failure.what()));
        return;
    }
    if (!message.is_object()) {
        _emit_error("Geminiイベントを読めません: " + _safe_message("the message is not a JSON object"));
        return;
    }

    if (const Json& usage = json_field(message, "usageMetadata"); usage.is_object()) {
        std::lock_guard lock(m_state_mutex);
        m_latest_usage = usage;
    }

    if (message.contains("setupComplete") && !message["setupComplete"].is_null()) {
        m_connected.set();
        _emit_status("Geminiに接続しました", "connected");
        if (m_callbacks.on_session_ready) {
            try {
                m_callbacks.on_session_ready();
            } catch (...) {
            }
        }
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
            _emit_status("Geminiの接続再開情報を更新しました", "connected");
        }
    }

    if (const Json& content = json_field(message, "serverContent"); content.is_object()) {
        _handle_server_content(content);
        return;
    }

    if (message.contains("goAway") && !message["goAway"].is_null()) {
        // The server closes the socket itself; the loop then reconnects with the stored handle.
        _emit_status("Geminiから接続終了の予告を受け取りました", "retrying");
        return;
    }

    if (const Json& error = json_field(message, "error"); error.is_object()) {
        _handle_server_error(error);
    }
}

void GeminiLiveClient::_handle_server_error(const Json& error)
{
    std::string code;
    if (error.contains("status")) {
        code = json_text(error["status"]);
    } else if (error.contains("code")) {
        code = json_text(error["code"]);
    }
    const std::string text = error.contains("message") ? json_text(error["message"]) : std::string("Gemini APIエラー");
    const std::string joined = ascii_lower(code + " " + text);
    if (contains_any(joined, { "unauthenticated", "permission", "api key", "invalid_argument", "not found" })) {
        std::lock_guard lock(m_state_mutex);
        m_fatal_error = true;
    }
    _emit_error("Gemini: " + _safe_message(text));
}

// ---------------------------------------------------------------------------------------------
// Redaction and callbacks

std::string GeminiLiveClient::_safe_message(std::string_view text) const
{
    std::string result(text);
    const auto replace_all = [&result](const std::string& needle) {
        if (needle.empty()) {
            return;
        }
        for (std::size_t at = result.find(needle); at != std::string::npos; at = result.find(needle, at)) {
            result.replace(at, needle.size(), "[REDACTED]");
            at += std::string_view("[REDACTED]").size();
        }
    };
    replace_all(m_options.api_key);
    // The key as it appears inside the URL.
    replace_all(QUrl::toPercentEncoding(QString::fromStdString(m_options.api_key)).toStdString());

    static const QRegularExpression key_parameter(
        QStringLiteral(R"(([?&]key=)[^&\s]*)"), QRegularExpression::CaseInsensitiveOption);
    QString redacted = QString::fromStdString(result);
    redacted.replace(key_parameter, QStringLiteral("\\1[REDACTED]"));
    return redacted.toStdString();
}

void GeminiLiveClient::_emit_status(const std::string& message, const std::string& state)
{
    if (!m_callbacks.on_status) {
        return;
    }
    try {
        m_callbacks.on_status(message, state);
    } catch (...) {
    }
}

void GeminiLiveClient::_emit_error(const std::string& message)
{
    if (!m_callbacks.on_error) {
        return;
    }
    try {
        m_callbacks.on_error(_safe_message(message));
    } catch (...) {
    }
}

void GeminiLiveClient::_emit_diagnostic(const std::string& message)
{
    if (!m_callbacks.on_diagnostic) {
        return;
    }
    try {
        m_callbacks.on_diagnostic(message);
    } catch (...) {
        // A diagnostic is a log line; its failure must not disturb the turn.
    }
}

} // namespace brivane
