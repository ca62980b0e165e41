#include "gpt/realtime_client.h"

#include "common/application_root.h"
#include "common/text.h"
#include "gpt/instructions.h"
#include "logging/app_logger.h"
#include "net/reconnecting_connection.h"
#include "net/server_frame.h"
#include "net/service_endpoint.h"

#include <QByteArray>
#include <QUrl>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace brivane {

namespace {

// The keep-alive ping's payload. The service echoes it in its pong; any text would do, and it is
// a fixed one so that a capture of the connection shows which pings are ours.
constexpr const char* PING_PAYLOAD = "gc-kzfgrwa";
constexpr std::size_t IMAGE_NOTE_MAX_CHARS = 2800;
constexpr std::size_t PROACTIVE_INSTRUCTIONS_MAX_CHARS = 5000;
// Marks the summary's response (its metadata) and its request (the client event id's prefix).
constexpr const char* SUMMARY_PURPOSE = "memory_summary";

constexpr const char* EMPTY_MEMO = "まだ記録はありません。";
constexpr const char* PROACTIVE_INSTRUCTION
    = "画面に大きな変化がありました。直前のゲーム画面とセッションメモを見て、本当にコメント価値のある出来事（ミス、危険"
      "、"
      "成功、珍しい出来事など）がある場合だけ、配信向けに日本語で1～2文の短いツッコミまたは称賛を音声で返してください。"
      "単なる画面説明、状況報告、相槌、メタ発言は禁止です。価値がなければ無言に近い短い応答にしてください。";

std::string serialise(const Json& event)
{
    // Non-ASCII stays UTF-8; a stray invalid byte is replaced rather than failing the send.
    return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A field as text: a string as is, a missing or null field as empty, anything else as JSON.
std::string text_of(const Json& object, std::string_view key)
{
    const Json& value = json_field(object, key);
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    return serialise(value);
}

std::string base64(std::string_view bytes)
{
    const QByteArray raw = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return raw.toBase64().toStdString();
}

std::string memo_or_placeholder(std::string_view memory_context)
{
    std::string memo = trim_white_space(memory_context);
    return memo.empty() ? std::string(EMPTY_MEMO) : memo;
}

std::string normalised_choice(const std::string& value, std::initializer_list<const char*> allowed)
{
    for (const char* choice : allowed) {
        if (value == choice) {
            return value;
        }
    }
    return *allowed.begin();
}

// What the summary's outcome is noted as in the log: never the text of the request or the answer.
void log_summary(const std::string& line)
{
    AppLogger(application_root()).write("Memory summary: " + line, "info");
}

// The response a server event belongs to: its "response_id", or the id of the response it carries.
std::string response_id_of(const Json& event)
{
    std::string id = text_of(event, "response_id");
    if (id.empty()) {
        id = text_of(json_field(event, "response"), "id");
    }
    return id;
}

// The output_text parts of a finished response's items, joined.
std::string output_text_of(const Json& response)
{
    std::string text;
    const Json& output = json_field(response, "output");
    if (!output.is_array()) {
        return text;
    }
    for (const Json& item : output) {
        const Json& content = json_field(item, "content");
        if (!content.is_array()) {
            continue;
        }
        for (const Json& part : content) {
            if (text_of(part, "type") == "output_text") {
                text += text_of(part, "text");
            }
        }
    }
    return text;
}

// One input_audio_buffer.append event; Base64 needs no JSON escaping, so it is assembled directly.
std::string audio_frame(std::string_view pcm)
{
    std::string frame = R"({"type":"input_audio_buffer.append","audio":")";
    frame += base64(pcm);
    frame += R"("})";
    return frame;
}

} // namespace

class RealtimeClient::Core : public std::enable_shared_from_this<Core> {
public:
    Core(RealtimeClientConfig config, RealtimeClientCallbacks callbacks, RealtimeClientTuning tuning)
        : m_config(normalised(std::move(config)))
        , m_callbacks(std::move(callbacks))
        , m_tuning(std::move(tuning))
        , m_connection(connection_options(m_config, m_tuning), connection_hooks())
    {
    }

    void start();
    void stop();
    void close_reports() { m_connection.close_reports(); }
    bool is_connected() const { return m_connection.is_ready(); }
    std::size_t unsent_bytes() const { return m_connection.unsent_bytes(); }
    bool send_audio(std::string_view pcm);
    bool send_image(const std::vector<std::uint8_t>& jpeg, std::string_view memory_context);
    bool request_proactive_comment(std::string_view memory_context);
    bool send_viewer_comments(std::string_view text);
    bool truncate_last_response(int played_ms);
    bool cancel_response();
    std::optional<SummaryReply> request_summary(
        std::string_view instructions, std::string_view input, std::chrono::milliseconds bound);
    Json session_update_event() const;
    void _handle_message(const std::string& payload, bool is_binary);

    const RealtimeClientConfig m_config;

private:
    static RealtimeClientConfig normalised(RealtimeClientConfig config);
    static ReconnectingConnectionOptions connection_options(
        const RealtimeClientConfig& config, const RealtimeClientTuning& tuning);
    ReconnectingConnectionHooks connection_hooks();

    void _on_connection_finished();
    void _reset_connection_state();
    void _handle_event(const Json& event);
    void _on_item_added(const Json& item);
    void _on_audio_delta(const Json& event);
    void _on_transcript_done(const Json& event);
    void _on_error_event(const Json& event);
    bool _handle_summary_event(const std::string& type, const Json& event);
    void _end_summary_wait(const std::string& outcome);
    bool _send(const Json& event);
    bool _send_frame(const std::string& frame);

    void _status(const std::string& message, SessionState state);
    void _error(const std::string& message, ReportKind kind = ReportKind::plain);
    template <typename Callback, typename... Args> void _report(const Callback& callback, Args&&... args)
    {
        m_connection.report(callback, std::forward<Args>(args)...);
    }

    const RealtimeClientCallbacks m_callbacks;
    const RealtimeClientTuning m_tuning;

    mutable std::mutex m_state_mutex; // the response state below
    bool m_session_ready_sent = false;
    bool m_response_active = false;
    bool m_response_requested = false;
    std::optional<std::string> m_response_item_id;
    bool m_response_is_proactive = false;
    std::map<std::string, std::string> m_transcript_parts;
    std::deque<std::string> m_image_items;

    // The summary asked for outside the conversation, while request_summary() waits for it.
    struct PendingSummary {
        std::string request_event_id;
        std::string response_id; // learnt from its response.created
        std::string text; // the finished text parts
        std::string part; // the deltas of the part under way
        bool ended = false;
        std::optional<SummaryReply> reply;
        std::string outcome; // for the log
    };
    std::mutex m_summary_mutex; // the summary state below
    std::condition_variable m_summary_changed;
    std::shared_ptr<PendingSummary> m_summary;
    // Out-of-band responses of this connection, awaited or given up: their events stay out of the
    // conversation until their response.done.
    std::set<std::string> m_out_of_band_responses;
    int m_summary_requests = 0;

    // Last: its threads stop before the state above goes.
    ReconnectingConnection m_connection;
};

RealtimeClientConfig RealtimeClient::Core::normalised(RealtimeClientConfig config)
{
    config.api_key = trim_white_space(config.api_key);
    config.model = trim_white_space(config.model);
    config.vad_mode = normalised_choice(config.vad_mode, { "server_vad", "semantic_vad" });
    config.reasoning_effort = normalised_choice(config.reasoning_effort, { "low", "medium", "high", "none" });
    config.max_output_tokens = std::clamp(config.max_output_tokens, 32, 1024);
    config.max_image_items = std::clamp(config.max_image_items, 1, 8);
    return config;
}

ReconnectingConnectionOptions RealtimeClient::Core::connection_options(
    const RealtimeClientConfig& config, const RealtimeClientTuning& tuning)
{
    ReconnectingConnectionOptions options;
    options.reader_thread_name = "realtime-websocket";
    options.socket.ping_interval_seconds = tuning.ping_interval_seconds;
    options.socket.pong_timeout_seconds = tuning.pong_timeout_seconds;
    options.socket.ping_payload = PING_PAYLOAD;
    options.secrets = { config.api_key };
    options.max_unsent_bytes = AUDIO_QUEUE_CHUNKS * audio_frame(std::string(AUDIO_CHUNK_BYTES, '\0')).size();
    options.clock = tuning.clock;
    options.retry_wait = tuning.retry_wait;
    return options;
}

ReconnectingConnectionHooks RealtimeClient::Core::connection_hooks()
{
    ReconnectingConnectionHooks hooks;
    hooks.on_attempt = [this] {
        _reset_connection_state();
        _status("Connecting to OpenAI…", SessionState::connecting);
    };
    hooks.on_open = [this] { _status("Socket open; waiting for session", SessionState::connecting); };
    hooks.on_message = [this](const std::string& payload, bool is_binary) { _handle_message(payload, is_binary); };
    hooks.on_socket_error = [this](const std::string& text) {
        _end_summary_wait("the connection failed");
        _error("WebSocket: " + text);
    };
    hooks.on_close = [this](int code, const std::string&) {
        _end_summary_wait("the connection closed");
        if (!m_connection.stop_requested() && code != 0) {
            _status("Socket closed (" + std::to_string(code) + ")", SessionState::disconnected);
        }
    };
    hooks.on_run_failure = [this](const std::string& failure) {
        _end_summary_wait("the connection failed");
        _error("Realtime 接続エラー: " + failure);
    };
    hooks.on_retry = [this](int delay_seconds) {
        _status("Disconnected; retrying in " + std::to_string(delay_seconds) + "s", SessionState::retrying);
    };
    hooks.on_finished = [this] {
        _end_summary_wait("the connection ended");
        _on_connection_finished();
    };
    hooks.on_audio_send_failed = [this] { _error("Realtime送信エラー: the connection is not open"); };
    return hooks;
}

namespace {

std::string with_model_query(const std::string& base, std::string_view model)
{
    // Everything but ASCII letters, digits and "-._~" is encoded (a "/" becomes %2F).
    const QByteArray encoded
        = QUrl::toPercentEncoding(QString::fromUtf8(model.data(), static_cast<qsizetype>(model.size())));
    return base + "?model=" + encoded.toStdString();
}

} // namespace

std::string RealtimeClient::endpoint_url(std::string_view model)
{
    const ServiceEndpoint endpoint = endpoint_with_override(DEFAULT_URL, URL_OVERRIDE_VARIABLE);
    return endpoint.url.empty() ? std::string() : with_model_query(endpoint.url, model);
}

ReportKind RealtimeClient::error_kind(std::string_view type, std::string_view code)
{
    if (type == "authentication_error" || code == "invalid_api_key" || code == "model_not_found") {
        return ReportKind::refused;
    }
    return ReportKind::plain;
}

Json RealtimeClient::Core::session_update_event() const
{
    Json turn_detection = Json::object();
    if (m_config.vad_mode == "semantic_vad") {
        turn_detection["type"] = "semantic_vad";
        turn_detection["eagerness"] = "medium";
    } else {
        turn_detection["type"] = "server_vad";
        turn_detection["threshold"] = 0.5;
        turn_detection["prefix_padding_ms"] = 300;
        turn_detection["silence_duration_ms"] = 500;
    }
    turn_detection["create_response"] = true;
    turn_detection["interrupt_response"] = true;

    Json input = Json::object();
    input["format"] = Json { { "type", "audio/pcm" }, { "rate", SAMPLE_RATE } };
    // The player's words come back as transcripts for the transcript line and the memory.
    input["transcription"] = Json { { "model", "gpt-4o-mini-transcribe" }, { "language", "ja" } };
    input["turn_detection"] = turn_detection;
    Json output = Json::object();
    output["format"] = Json { { "type", "audio/pcm" } };
    output["voice"] = m_config.voice;

    Json session = Json::object();
    session["type"] = "realtime";
    session["model"] = m_config.model;
    session["output_modalities"] = Json::array({ "audio" });
    session["max_output_tokens"] = m_config.max_output_tokens;
    session["audio"] = Json { { "input", input }, { "output", output } };
    std::string instructions = gpt::build_instructions(
        m_config.system_prompt, m_config.character_preset, m_config.speech_level, m_config.roast_intensity);
    if (!m_config.earlier_notes.empty()) {
        instructions += "\n\n" + m_config.earlier_notes;
    }
    session["instructions"] = std::move(instructions);
    Json truncation = Json::object();
    truncation["type"] = "retention_ratio";
    truncation["retention_ratio"] = 0.8;
    truncation["token_limits"] = Json { { "post_instructions", 12000 } };
    session["truncation"] = truncation;
    if (m_config.model.rfind("gpt-realtime-2", 0) == 0) {
        session["reasoning"] = Json { { "effort", m_config.reasoning_effort } };
    }

    Json event = Json::object();
    event["type"] = "session.update";
    event["session"] = session;
    return event;
}

void RealtimeClient::Core::start()
{
    if (m_connection.is_running()) {
        return;
    }
    if (m_config.api_key.empty()) {
        _error("OPENAI_API_KEY が見つかりません。.env を設定してください。", ReportKind::refused);
        return;
    }
    const ServiceEndpoint endpoint = endpoint_with_override(DEFAULT_URL, URL_OVERRIDE_VARIABLE);
    if (endpoint.url.empty()) {
        // The key would travel to a place the program cannot vouch for: nothing is sent, and no
        // retry could mend the setting.
        _error("Realtime 接続エラー: " + endpoint.refusal);
        _status("Connection stopped", SessionState::error);
        return;
    }
    _reset_connection_state();
    const std::vector<WebSocketConnection::Header> headers = { { "Authorization", "Bearer " + m_config.api_key } };
    (void)m_connection.start(with_model_query(endpoint.url, m_config.model), headers, shared_from_this());
}

void RealtimeClient::Core::stop()
{
    // The waiter goes first: joining the reader may take a while.
    _end_summary_wait("the session stopped");
    m_connection.stop();
}

void RealtimeClient::Core::_reset_connection_state()
{
    {
        std::lock_guard lock(m_state_mutex);
        m_session_ready_sent = false;
        m_response_active = false;
        m_response_requested = false;
        m_response_item_id.reset();
        m_response_is_proactive = false;
        m_transcript_parts.clear();
        m_image_items.clear();
    }
    _end_summary_wait("the connection was replaced");
    std::lock_guard lock(m_summary_mutex);
    m_out_of_band_responses.clear();
}

void RealtimeClient::Core::_on_connection_finished()
{
    if (m_connection.stop_requested()) {
        _status("Disconnected", SessionState::disconnected);
    } else if (m_connection.is_ending()) {
        _status("Connection stopped", SessionState::error);
    }
}

bool RealtimeClient::Core::send_audio(std::string_view pcm)
{
    if (pcm.empty() || m_connection.stop_requested()) {
        return false;
    }
    const std::size_t even = pcm.size() & ~static_cast<std::size_t>(1);
    if (even == 0) {
        return false;
    }
    return m_connection.send_audio(audio_frame(pcm.substr(0, even)));
}

bool RealtimeClient::Core::send_image(const std::vector<std::uint8_t>& jpeg, std::string_view memory_context)
{
    if (!is_connected() || jpeg.empty() || m_connection.congested()) {
        return false; // a stalled uplink needs its room for the player's voice
    }
    const std::string note
        = "最新のゲーム画面です。会話の参考情報として保持してください。\n"
          "画像を受け取っただけでは発言せず、ユーザーの質問か価値のあるイベントまで待ってください。\n"
          "セッションメモ:\n"
        + memo_or_placeholder(memory_context);

    Json image_part = Json::object();
    image_part["type"] = "input_image";
    image_part["image_url"]
        = "data:image/jpeg;base64," + base64({ reinterpret_cast<const char*>(jpeg.data()), jpeg.size() });
    Json text_part = Json::object();
    text_part["type"] = "input_text";
    text_part["text"] = truncate_code_points(note, IMAGE_NOTE_MAX_CHARS);
    Json item = Json::object();
    item["type"] = "message";
    item["role"] = "user";
    item["content"] = Json::array({ image_part, text_part });
    Json event = Json::object();
    event["type"] = "conversation.item.create";
    event["item"] = item;
    return _send(event);
}

bool RealtimeClient::Core::request_proactive_comment(std::string_view memory_context)
{
    if (!is_connected()) {
        return false;
    }
    {
        // Checked and marked together, so that two concurrent requests cannot both go out.
        std::lock_guard lock(m_state_mutex);
        if (m_response_active || m_response_requested) {
            return false;
        }
        m_response_requested = true;
    }
    const std::string instructions = std::string(PROACTIVE_INSTRUCTION) + "\n"
        + "ツッコミ強度: " + std::to_string(m_config.roast_intensity) + "/100\n" + "セッションメモ:\n"
        + memo_or_placeholder(memory_context);

    Json response = Json::object();
    response["output_modalities"] = Json::array({ "audio" });
    response["instructions"] = truncate_code_points(instructions, PROACTIVE_INSTRUCTIONS_MAX_CHARS);
    response["metadata"] = Json { { "source", "proactive" } };
    Json event = Json::object();
    event["type"] = "response.create";
    event["response"] = response;
    if (_send(event)) {
        return true;
    }
    std::lock_guard lock(m_state_mutex);
    m_response_requested = false;
    return false;
}

bool RealtimeClient::Core::send_viewer_comments(std::string_view text)
{
    const std::string content = truncate_code_points(trim_white_space(text), VIEWER_COMMENTS_MAX_CHARS);
    if (!is_connected() || content.empty()) {
        return false;
    }
    {
        // As for a proactive comment: never over a reply that is playing or already asked for.
        std::lock_guard lock(m_state_mutex);
        if (m_response_active || m_response_requested) {
            return false;
        }
        m_response_requested = true;
    }
    Json text_part = Json::object();
    text_part["type"] = "input_text";
    text_part["text"] = content;
    Json item = Json::object();
    item["type"] = "message";
    item["role"] = "user";
    item["content"] = Json::array({ text_part });
    Json item_event = Json::object();
    item_event["type"] = "conversation.item.create";
    item_event["item"] = item;

    // The session's own instructions (the character) shape the answer; the item says what it is.
    Json response = Json::object();
    response["output_modalities"] = Json::array({ "audio" });
    response["metadata"] = Json { { "source", "proactive" } };
    Json response_event = Json::object();
    response_event["type"] = "response.create";
    response_event["response"] = response;
    if (_send(item_event) && _send(response_event)) {
        return true;
    }
    std::lock_guard lock(m_state_mutex);
    m_response_requested = false;
    return false;
}

bool RealtimeClient::Core::truncate_last_response(int played_ms)
{
    std::optional<std::string> item_id;
    {
        std::lock_guard lock(m_state_mutex);
        item_id = m_response_item_id;
    }
    if (!item_id || !is_connected()) {
        return false;
    }
    Json event = Json::object();
    event["type"] = "conversation.item.truncate";
    event["item_id"] = *item_id;
    event["content_index"] = 0;
    event["audio_end_ms"] = std::max(played_ms, 0);
    return _send(event);
}

bool RealtimeClient::Core::cancel_response()
{
    if (!is_connected()) {
        return false;
    }
    return _send(Json { { "type", "response.cancel" } });
}

std::optional<SummaryReply> RealtimeClient::Core::request_summary(
    std::string_view instructions, std::string_view input, std::chrono::milliseconds bound)
{
    if (m_connection.on_reader_thread()) {
        return std::nullopt; // the answer would arrive on this very thread: it cannot wait for it
    }
    if (!is_connected()) {
        log_summary("not requested (no open session)");
        return std::nullopt;
    }
    auto pending = std::make_shared<PendingSummary>();
    {
        std::lock_guard lock(m_summary_mutex);
        if (m_summary) {
            return std::nullopt; // another one is awaited
        }
        pending->request_event_id = std::string(SUMMARY_PURPOSE) + "_" + std::to_string(++m_summary_requests);
        m_summary = pending;
    }

    Json text_part = Json::object();
    text_part["type"] = "input_text";
    text_part["text"] = std::string(input);
    Json item = Json::object();
    item["type"] = "message";
    item["role"] = "user";
    item["content"] = Json::array({ text_part });
    Json response = Json::object();
    response["conversation"] = "none";
    response["output_modalities"] = Json::array({ "text" });
    response["instructions"] = std::string(instructions);
    response["metadata"] = Json { { "purpose", SUMMARY_PURPOSE } };
    response["input"] = Json::array({ item });
    Json event = Json::object();
    event["type"] = "response.create";
    event["event_id"] = pending->request_event_id;
    event["response"] = response;

    // Registered before the send, so that a stop from now on finds it; a stop that came just
    // before is caught here.
    const bool sent = is_connected() && m_connection.send(serialise(event)) == ReconnectingConnection::SendResult::sent;
    if (sent) {
        log_summary("requested");
    }
    std::unique_lock lock(m_summary_mutex);
    if (!sent) {
        pending->ended = true;
        pending->outcome = "not requested (the request could not be sent)";
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (!m_summary_changed.wait_until(lock, deadline, [&] { return pending->ended; })) {
        pending->ended = true;
        pending->outcome = "given up (no answer within " + std::to_string(bound.count()) + " ms)";
    }
    if (m_summary == pending) {
        m_summary.reset();
    }
    std::optional<SummaryReply> reply = std::move(pending->reply);
    const std::string outcome = pending->outcome;
    lock.unlock();
    log_summary(outcome);
    return reply;
}

void RealtimeClient::Core::_end_summary_wait(const std::string& outcome)
{
    {
        std::lock_guard lock(m_summary_mutex);
        if (!m_summary || m_summary->ended) {
            return;
        }
        m_summary->ended = true;
        m_summary->outcome = "given up (" + outcome + ")";
    }
    m_summary_changed.notify_all();
}

// Takes the events of out-of-band responses (the summary's, awaited or given up) away from the
// conversation; true when `event` was one of them.
bool RealtimeClient::Core::_handle_summary_event(const std::string& type, const Json& event)
{
    std::unique_lock lock(m_summary_mutex);
    if (type == "error") {
        // Only an error that names the summary's request ends its wait; any other is the
        // conversation's.
        if (!m_summary || m_summary->ended
            || text_of(json_field(event, "error"), "event_id") != m_summary->request_event_id) {
            return false;
        }
        const std::string code = text_of(json_field(event, "error"), "code");
        m_summary->ended = true;
        m_summary->outcome = "given up (the service refused the request" + (code.empty() ? "" : ": " + code) + ")";
        lock.unlock();
        m_summary_changed.notify_all();
        return true;
    }
    const std::string response_id = response_id_of(event);
    if (response_id.empty()) {
        return false;
    }
    const bool awaited = m_summary && !m_summary->ended && m_summary->response_id == response_id;
    if (type == "response.created") {
        const Json& metadata = json_field(json_field(event, "response"), "metadata");
        if (text_of(metadata, "purpose") != SUMMARY_PURPOSE) {
            return false;
        }
        m_out_of_band_responses.insert(response_id);
        if (m_summary && !m_summary->ended && m_summary->response_id.empty()) {
            m_summary->response_id = response_id;
        }
        return true;
    }
    if (m_out_of_band_responses.count(response_id) == 0) {
        return false;
    }
    const bool finished = type == "response.done" || type == "response.cancelled" || type == "response.incomplete";
    if (finished) {
        m_out_of_band_responses.erase(response_id);
    }
    if (!awaited) {
        return true; // given up already: only kept away from the conversation
    }
    PendingSummary& summary = *m_summary;
    if (type == "response.output_text.delta") {
        summary.part += text_of(event, "delta");
    } else if (type == "response.output_text.done") {
        const std::string text = text_of(event, "text");
        summary.text += text.empty() ? summary.part : text;
        summary.part.clear();
    } else if (finished) {
        const Json& response = json_field(event, "response");
        // "response.cancelled" and "response.incomplete" carry their status in their name.
        const std::string status
            = type == "response.done" ? text_of(response, "status") : type.substr(std::string_view("response.").size());
        summary.ended = true;
        if (status == "completed") {
            std::string text = summary.text + summary.part;
            if (text.empty()) {
                text = output_text_of(response);
            }
            const Json& usage = json_field(response, "usage");
            summary.reply = SummaryReply { trim_white_space(text), usage.is_object() ? usage : Json::object() };
            summary.outcome = "answered (" + std::to_string(code_point_count(summary.reply->text)) + " characters)";
        } else {
            summary.outcome = "given up (the response ended as " + (status.empty() ? "unknown" : status) + ")";
        }
        lock.unlock();
        m_summary_changed.notify_all();
    }
    return true;
}

bool RealtimeClient::Core::_send(const Json& event)
{
    return _send_frame(serialise(event));
}

bool RealtimeClient::Core::_send_frame(const std::string& frame)
{
    const auto result = m_connection.send(frame);
    if (result == ReconnectingConnection::SendResult::refused) {
        _error("Realtime送信エラー: the connection is not open");
    }
    return result == ReconnectingConnection::SendResult::sent;
}

void RealtimeClient::Core::_handle_message(const std::string& payload, bool /*is_binary*/)
{
    // Text frames are UTF-8 too; both kinds pass the same checks.
    ServerFrame frame = read_server_frame(payload);
    if (!frame.value) {
        _error("Realtime イベントを読めません: " + frame.failure, ReportKind::unreadable);
        return;
    }
    _handle_event(*frame.value);
}

void RealtimeClient::Core::_handle_event(const Json& event)
{
    const std::string type = text_of(event, "type");
    if (_handle_summary_event(type, event)) {
        return;
    }

    if (type == "session.created") {
        (void)_send(session_update_event());
    } else if (type == "session.updated") {
        m_connection.mark_ready();
        _status("OpenAI connected", SessionState::connected);
        bool first = false;
        {
            std::lock_guard lock(m_state_mutex);
            first = !m_session_ready_sent;
            m_session_ready_sent = true;
        }
        if (first) {
            _report(m_callbacks.on_session_ready);
        }
    } else if (type == "conversation.item.added" || type == "conversation.item.created") {
        _on_item_added(json_field(event, "item"));
    } else if (type == "input_audio_buffer.speech_started") {
        _report(m_callbacks.on_user_speech_started);
    } else if (type == "conversation.item.input_audio_transcription.done"
        || type == "conversation.item.input_audio_transcription.completed") {
        const std::string transcript = trim_white_space(text_of(event, "transcript"));
        if (!transcript.empty()) {
            _report(m_callbacks.on_user_transcript, transcript);
        }
    } else if (type == "response.created") {
        const Json& metadata = json_field(json_field(event, "response"), "metadata");
        const bool proactive = text_of(metadata, "source") == "proactive";
        {
            std::lock_guard lock(m_state_mutex);
            m_response_active = true;
            m_response_requested = false;
            m_response_is_proactive = proactive;
        }
        _report(m_callbacks.on_response_started, proactive);
    } else if (type == "response.output_item.added") {
        const Json& item = json_field(event, "item");
        const std::string id = text_of(item, "id");
        if (!id.empty() && text_of(item, "type") == "message") {
            std::lock_guard lock(m_state_mutex);
            m_response_item_id = id;
        }
    } else if (type == "response.output_audio.delta") {
        _on_audio_delta(event);
    } else if (type == "response.audio_transcript.delta" || type == "response.output_audio_transcript.delta") {
        std::string item_id = text_of(event, "item_id");
        if (item_id.empty()) {
            item_id = "current";
        }
        const std::string delta = text_of(event, "delta");
        {
            std::lock_guard lock(m_state_mutex);
            m_transcript_parts[item_id] += delta;
        }
        if (!delta.empty()) {
            _report(m_callbacks.on_assistant_transcript_delta, delta);
        }
    } else if (type == "response.audio_transcript.done" || type == "response.output_audio_transcript.done") {
        _on_transcript_done(event);
    } else if (type == "response.done") {
        const Json& usage_field = json_field(json_field(event, "response"), "usage");
        const Json usage = usage_field.is_object() ? usage_field : Json::object();
        {
            std::lock_guard lock(m_state_mutex);
            m_response_active = false;
            m_response_requested = false;
        }
        _report(m_callbacks.on_response_done, usage);
    } else if (type == "response.cancelled" || type == "response.incomplete") {
        std::lock_guard lock(m_state_mutex);
        m_response_active = false;
        m_response_requested = false;
    } else if (type == "error") {
        _on_error_event(event);
    }
    // Every other event (input transcription deltas included) is of no use here.
}

void RealtimeClient::Core::_on_item_added(const Json& item)
{
    const std::string id = text_of(item, "id");
    if (id.empty() || text_of(item, "role") != "user") {
        return;
    }
    const Json& content = json_field(item, "content");
    const bool has_image = content.is_array() && std::any_of(content.begin(), content.end(), [](const Json& part) {
        return part.is_object() && text_of(part, "type") == "input_image";
    });
    if (!has_image) {
        return;
    }
    std::vector<std::string> expired;
    {
        std::lock_guard lock(m_state_mutex);
        m_image_items.push_back(id);
        while (m_image_items.size() > static_cast<std::size_t>(m_config.max_image_items)) {
            expired.push_back(m_image_items.front());
            m_image_items.pop_front();
        }
    }
    // Only the newest images stay in the remote conversation: each later response pays for them.
    for (const auto& old_id : expired) {
        (void)_send(Json { { "type", "conversation.item.delete" }, { "item_id", old_id } });
    }
    _report(m_callbacks.on_image_item_created, id);
}

void RealtimeClient::Core::_on_audio_delta(const Json& event)
{
    const std::string item_id = text_of(event, "item_id");
    if (!item_id.empty()) {
        std::lock_guard lock(m_state_mutex);
        m_response_item_id = item_id;
    }
    const Json& delta = json_field(event, "delta");
    if (!delta.is_string() && !delta.is_null()) {
        _error("AI音声データを読めません: the delta is not a text", ReportKind::unreadable);
        return;
    }
    const std::string encoded = delta.is_string() ? delta.get<std::string>() : std::string();
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromRawData(encoded.data(), static_cast<qsizetype>(encoded.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        _error("AI音声データを読めません: invalid Base64 data", ReportKind::unreadable);
        return;
    }
    if (!decoded.decoded.isEmpty()) {
        _report(m_callbacks.on_audio, decoded.decoded.toStdString());
    }
}

void RealtimeClient::Core::_on_transcript_done(const Json& event)
{
    std::string item_id = text_of(event, "item_id");
    if (item_id.empty()) {
        item_id = "current";
    }
    std::string text = trim_white_space(text_of(event, "transcript"));
    bool proactive = false;
    {
        std::lock_guard lock(m_state_mutex);
        // The item is finished either way; its parts are not needed any more.
        const auto parts = m_transcript_parts.find(item_id);
        if (parts != m_transcript_parts.end()) {
            if (text.empty()) {
                text = trim_white_space(parts->second);
            }
            m_transcript_parts.erase(parts);
        }
        proactive = m_response_is_proactive;
    }
    if (!text.empty()) {
        _report(m_callbacks.on_assistant_transcript, text, proactive);
    }
}

void RealtimeClient::Core::_on_error_event(const Json& event)
{
    const Json& error = json_field(event, "error");
    const std::string code = text_of(error, "code");
    std::string message = bounded_failure_text(text_of(error, "message"));
    if (message.empty()) {
        message = "Realtime API error";
    }
    const ReportKind kind = RealtimeClient::error_kind(text_of(error, "type"), code);
    if (kind == ReportKind::refused) {
        m_connection.end_after_this_connection();
    }
    {
        std::lock_guard lock(m_state_mutex);
        m_response_active = false;
        m_response_requested = false;
    }
    // The server closes the connection itself after a fatal error.
    _error("OpenAI: " + message, kind);
}

void RealtimeClient::Core::_status(const std::string& message, SessionState state)
{
    _report(m_callbacks.on_status, m_connection.redact(message), state);
}

void RealtimeClient::Core::_error(const std::string& message, ReportKind kind)
{
    _report(m_callbacks.on_error, SessionError { kind, m_connection.redact(message) });
}

RealtimeClient::RealtimeClient(
    RealtimeClientConfig config, RealtimeClientCallbacks callbacks, RealtimeClientTuning tuning)
    : m_core(std::make_shared<Core>(std::move(config), std::move(callbacks), std::move(tuning)))
{
}

RealtimeClient::~RealtimeClient()
{
    m_core->stop();
    // A thread held up past the stop keeps the core alive, but nobody is listening any more.
    m_core->close_reports();
}

void RealtimeClient::start()
{
    m_core->start();
}

void RealtimeClient::stop()
{
    m_core->stop();
}

bool RealtimeClient::is_connected() const
{
    return m_core->is_connected();
}

std::size_t RealtimeClient::unsent_bytes() const
{
    return m_core->unsent_bytes();
}

bool RealtimeClient::send_audio(std::string_view pcm)
{
    return m_core->send_audio(pcm);
}

bool RealtimeClient::send_image(const std::vector<std::uint8_t>& jpeg, std::string_view memory_context)
{
    return m_core->send_image(jpeg, memory_context);
}

bool RealtimeClient::request_proactive_comment(std::string_view memory_context)
{
    return m_core->request_proactive_comment(memory_context);
}

bool RealtimeClient::send_viewer_comments(std::string_view text)
{
    return m_core->send_viewer_comments(text);
}

bool RealtimeClient::truncate_last_response(int played_ms)
{
    return m_core->truncate_last_response(played_ms);
}

bool RealtimeClient::cancel_response()
{
    return m_core->cancel_response();
}

std::optional<SummaryReply> RealtimeClient::request_summary(
    std::string_view instructions, std::string_view input, std::chrono::milliseconds bound)
{
    return m_core->request_summary(instructions, input, bound);
}

const RealtimeClientConfig& RealtimeClient::config() const
{
    return m_core->m_config;
}

Json RealtimeClient::session_update_event() const
{
    return m_core->session_update_event();
}

void RealtimeClient::_on_message(const std::string& payload, bool is_binary)
{
    m_core->_handle_message(payload, is_binary);
}

} // namespace brivane
