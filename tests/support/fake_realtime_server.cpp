#include "support/fake_realtime_server.h"

#include "common/text.h"

#include <QByteArray>

#include <algorithm>

namespace brivane::test {

namespace {

std::string text_field(const Json& object, const char* key)
{
    const Json& value = json_field(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string to_base64(std::string_view bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

Json error_event(const std::string& type, const std::string& code, const std::string& message, const Json& event_id)
{
    Json error = Json::object();
    error["type"] = type;
    error["code"] = code;
    error["message"] = message;
    error["param"] = nullptr;
    error["event_id"] = event_id;
    return Json { { "type", "error" }, { "error", error } };
}

// Audio chunk sizes of a streamed reply: uneven, as the real service sends them.
constexpr std::size_t AUDIO_CHUNK_BYTES[] = { 4800, 960, 7200, 2400, 1440 };

// A streamed text in pieces of one to three characters, as the real service's deltas come.
std::vector<std::string> text_pieces_of(const std::string& text)
{
    std::vector<std::string> pieces;
    for (std::size_t pos = 0, n = 1; pos < text.size(); n = n % 3 + 1) {
        std::size_t end = pos;
        for (std::size_t k = 0; k < n && end < text.size(); ++k) {
            decode_utf8(text, end);
        }
        pieces.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return pieces;
}

} // namespace

FakeRealtimeServer::FakeRealtimeServer(ServerCertificate certificate)
    : FakeTlsServer(certificate)
{
}

FakeRealtimeServer::~FakeRealtimeServer()
{
    stop();
}

void FakeRealtimeServer::answer_session_update(bool answer)
{
    std::lock_guard lock(observation_mutex());
    m_answer_session_update = answer;
}

void FakeRealtimeServer::set_reply(std::string transcript, std::string pcm)
{
    std::lock_guard lock(observation_mutex());
    m_reply_transcript = std::move(transcript);
    m_reply_pcm = std::move(pcm);
}

void FakeRealtimeServer::set_summary_reply(std::string text)
{
    std::lock_guard lock(observation_mutex());
    m_summary_reply = std::move(text);
    m_withhold_summary_reply = false;
}

void FakeRealtimeServer::withhold_summary_reply()
{
    std::lock_guard lock(observation_mutex());
    m_withhold_summary_reply = true;
}

bool FakeRealtimeServer::send_event(const Json& event)
{
    bool sent = false;
    run_on_server_thread([&] {
        const int id = newest_open_id();
        if (id != 0) {
            push_event(id, event);
            sent = true;
        }
    });
    return sent;
}

bool FakeRealtimeServer::send_error(const std::string& code, const std::string& message, const std::string& type)
{
    return send_event(error_event(type, code, message, nullptr));
}

std::string FakeRealtimeServer::next_id(const char* prefix)
{
    return std::string(prefix) + "_" + std::to_string(++m_counter);
}

void FakeRealtimeServer::push_event(int id, Json event)
{
    if (!event.contains("event_id")) {
        // The real service numbers its events; clients must not mind the extra field.
        Json numbered = Json::object();
        numbered["event_id"] = next_id("event");
        numbered.update(event);
        event = std::move(numbered);
    }
    send_text_to(id, event.dump(-1, ' ', false, Json::error_handler_t::replace));
    {
        std::lock_guard lock(observation_mutex());
        m_sent.push_back(std::move(event));
    }
    notify_observers();
}

void FakeRealtimeServer::on_connected(int id)
{
    m_items.clear(); // a new connection is a new conversation
    Json session = Json::object();
    session["type"] = "realtime";
    session["object"] = "realtime.session";
    session["id"] = next_id("sess");
    session["model"] = "gpt-realtime";
    session["output_modalities"] = Json::array({ "audio" });
    push_event(id, Json { { "type", "session.created" }, { "session", session } });
}

void FakeRealtimeServer::on_binary(int id, const std::string& bytes)
{
    on_text(id, bytes);
}

void FakeRealtimeServer::on_text(int id, const std::string& text)
{
    Json event;
    bool parsed = true;
    try {
        event = Json::parse(text);
    } catch (const std::exception&) {
        parsed = false;
        event = text;
    }
    {
        std::lock_guard lock(observation_mutex());
        m_received.push_back(event);
    }
    notify_observers();
    if (!parsed || !event.is_object()) {
        push_event(id, error_event("invalid_request_error", "invalid_json", "The event is not valid JSON.", nullptr));
        return;
    }
    handle(id, event);
    // What the event changed (audio counted, speech detected) wakes the waiters too; without this
    // a wait on it ran to its time-out and only then saw that it had come true.
    notify_observers();
}

void FakeRealtimeServer::handle(int id, const Json& event)
{
    const std::string type = text_field(event, "type");
    const Json& client_event_id = json_field(event, "event_id");

    if (type == "session.update") {
        bool answer = true;
        {
            std::lock_guard lock(observation_mutex());
            answer = m_answer_session_update;
        }
        if (answer) {
            Json session = json_field(event, "session");
            session["id"] = "sess_current";
            session["object"] = "realtime.session";
            push_event(id, Json { { "type", "session.updated" }, { "session", session } });
        }
    } else if (type == "input_audio_buffer.append") {
        const std::string audio = text_field(event, "audio");
        const auto decoded
            = QByteArray::fromBase64Encoding(QByteArray::fromStdString(audio), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
            push_event(
                id, error_event("invalid_request_error", "invalid_value", "Invalid base64 audio.", client_event_id));
            return;
        }
        std::vector<EnergyVoiceDetector::Detection> detections;
        {
            std::lock_guard lock(observation_mutex());
            m_audio_bytes += static_cast<std::size_t>(decoded.decoded.size());
            if (m_voice_detector) {
                detections = m_voice_detector->feed(decoded.decoded.toStdString());
            }
        }
        for (const auto& detection : detections) {
            if (detection.event == EnergyVoiceDetector::Event::started) {
                push_event(id,
                    Json { { "type", "input_audio_buffer.speech_started" }, { "audio_start_ms", detection.audio_ms },
                        { "item_id", next_id("item") } });
            } else {
                push_event(id,
                    Json { { "type", "input_audio_buffer.speech_stopped" }, { "audio_end_ms", detection.audio_ms },
                        { "item_id", next_id("item") } });
            }
        }
    } else if (type == "conversation.item.create") {
        Json item = json_field(event, "item");
        if (!item.is_object()) {
            push_event(id,
                error_event("invalid_request_error", "missing_required_parameter", "Missing item.", client_event_id));
            return;
        }
        const std::string item_id = next_id("item");
        Json added = Json::object();
        added["id"] = item_id;
        added["object"] = "realtime.item";
        added.update(item);
        added["status"] = "completed";
        m_items.push_back(item_id);
        push_event(
            id, Json { { "type", "conversation.item.added" }, { "previous_item_id", nullptr }, { "item", added } });
        push_event(id, Json { { "type", "conversation.item.done" }, { "item", added } });
    } else if (type == "conversation.item.delete" || type == "conversation.item.truncate") {
        const std::string item_id = text_field(event, "item_id");
        const auto it = std::find(m_items.begin(), m_items.end(), item_id);
        if (it == m_items.end()) {
            push_event(id,
                error_event("invalid_request_error", "item_not_found", "Item with item_id not found: " + item_id,
                    client_event_id));
            return;
        }
        if (type == "conversation.item.delete") {
            m_items.erase(it);
            push_event(id, Json { { "type", "conversation.item.deleted" }, { "item_id", item_id } });
        } else {
            push_event(id,
                Json { { "type", "conversation.item.truncated" }, { "item_id", item_id },
                    { "content_index", json_field(event, "content_index") },
                    { "audio_end_ms", json_field(event, "audio_end_ms") } });
        }
    } else if (type == "response.create" && text_field(json_field(event, "response"), "conversation") == "none") {
        std::string text;
        bool withhold = false;
        {
            std::lock_guard lock(observation_mutex());
            text = m_summary_reply;
            withhold = m_withhold_summary_reply;
        }
        if (!withhold) {
            play_text_reply(id, json_field(json_field(event, "response"), "metadata"), text);
        }
    } else if (type == "response.create") {
        std::string transcript;
        std::string pcm;
        {
            std::lock_guard lock(observation_mutex());
            transcript = m_reply_transcript;
            pcm = m_reply_pcm;
        }
        play_reply(id, json_field(json_field(event, "response"), "metadata"), transcript, pcm, true);
    } else if (type == "response.cancel") {
        push_event(id,
            error_event("invalid_request_error", "response_cancel_not_active",
                "Cancellation failed: no active response found.", client_event_id));
    } else {
        push_event(id,
            error_event("invalid_request_error", "invalid_value",
                "Invalid value: '" + type + "'. Supported values are: 'session.update', ...", client_event_id));
    }
}

void FakeRealtimeServer::play_reply(
    int id, const Json& metadata, const std::string& transcript, const std::string& pcm, bool transcript_in_done)
{
    const std::string response_id = next_id("resp");
    const std::string item_id = next_id("item");
    m_items.push_back(item_id);

    Json response = Json::object();
    response["object"] = "realtime.response";
    response["id"] = response_id;
    response["status"] = "in_progress";
    response["output"] = Json::array();
    response["metadata"] = metadata;
    push_event(id, Json { { "type", "response.created" }, { "response", response } });

    Json item = Json::object();
    item["id"] = item_id;
    item["object"] = "realtime.item";
    item["type"] = "message";
    item["status"] = "in_progress";
    item["role"] = "assistant";
    item["content"] = Json::array();
    push_event(id,
        Json { { "type", "response.output_item.added" }, { "response_id", response_id }, { "output_index", 0 },
            { "item", item } });
    push_event(id, Json { { "type", "conversation.item.added" }, { "previous_item_id", nullptr }, { "item", item } });

    // Audio and transcript deltas interleaved, in uneven pieces.
    const std::vector<std::string> text_pieces = text_pieces_of(transcript);
    std::size_t audio_pos = 0;
    std::size_t text_index = 0;
    for (std::size_t step = 0; audio_pos < pcm.size() || text_index < text_pieces.size(); ++step) {
        if (audio_pos < pcm.size()) {
            const std::size_t size
                = std::min(AUDIO_CHUNK_BYTES[step % std::size(AUDIO_CHUNK_BYTES)], pcm.size() - audio_pos);
            push_event(id,
                Json { { "type", "response.output_audio.delta" }, { "response_id", response_id },
                    { "item_id", item_id }, { "output_index", 0 }, { "content_index", 0 },
                    { "delta", to_base64(std::string_view(pcm).substr(audio_pos, size)) } });
            audio_pos += size;
        }
        if (text_index < text_pieces.size()) {
            push_event(id,
                Json { { "type", "response.output_audio_transcript.delta" }, { "response_id", response_id },
                    { "item_id", item_id }, { "output_index", 0 }, { "content_index", 0 },
                    { "delta", text_pieces[text_index++] } });
        }
    }
    push_event(id,
        Json { { "type", "response.output_audio.done" }, { "response_id", response_id }, { "item_id", item_id },
            { "output_index", 0 }, { "content_index", 0 } });
    push_event(id,
        Json { { "type", "response.output_audio_transcript.done" }, { "response_id", response_id },
            { "item_id", item_id }, { "output_index", 0 }, { "content_index", 0 },
            { "transcript", transcript_in_done ? transcript : std::string() } });
    item["status"] = "completed";
    item["content"] = Json::array({ Json { { "type", "output_audio" }, { "transcript", transcript } } });
    push_event(id,
        Json { { "type", "response.output_item.done" }, { "response_id", response_id }, { "output_index", 0 },
            { "item", item } });

    response["status"] = "completed";
    response["output"] = Json::array({ item });
    Json usage = Json::object();
    usage["total_tokens"] = 1500;
    usage["input_tokens"] = 1200;
    usage["output_tokens"] = 300;
    usage["input_token_details"]
        = Json { { "text_tokens", 900 }, { "audio_tokens", 200 }, { "image_tokens", 100 }, { "cached_tokens", 0 } };
    usage["output_token_details"] = Json { { "text_tokens", 60 }, { "audio_tokens", 240 } };
    response["usage"] = usage;
    push_event(id, Json { { "type", "response.done" }, { "response", response } });
}

void FakeRealtimeServer::play_text_reply(int id, const Json& metadata, const std::string& text)
{
    // Out of band: the answer joins no conversation (conversation_id null, no conversation.item
    // events) and its item is not one of the conversation's.
    const std::string response_id = next_id("resp");
    const std::string item_id = next_id("item");

    Json response = Json::object();
    response["object"] = "realtime.response";
    response["id"] = response_id;
    response["status"] = "in_progress";
    response["conversation_id"] = nullptr;
    response["output_modalities"] = Json::array({ "text" });
    response["output"] = Json::array();
    response["metadata"] = metadata;
    push_event(id, Json { { "type", "response.created" }, { "response", response } });

    Json item = Json::object();
    item["id"] = item_id;
    item["object"] = "realtime.item";
    item["type"] = "message";
    item["status"] = "in_progress";
    item["role"] = "assistant";
    item["content"] = Json::array();
    push_event(id,
        Json { { "type", "response.output_item.added" }, { "response_id", response_id }, { "output_index", 0 },
            { "item", item } });
    push_event(id,
        Json { { "type", "response.content_part.added" }, { "response_id", response_id }, { "item_id", item_id },
            { "output_index", 0 }, { "content_index", 0 },
            { "part", Json { { "type", "output_text" }, { "text", "" } } } });
    for (const std::string& piece : text_pieces_of(text)) {
        push_event(id,
            Json { { "type", "response.output_text.delta" }, { "response_id", response_id }, { "item_id", item_id },
                { "output_index", 0 }, { "content_index", 0 }, { "delta", piece } });
    }
    push_event(id,
        Json { { "type", "response.output_text.done" }, { "response_id", response_id }, { "item_id", item_id },
            { "output_index", 0 }, { "content_index", 0 }, { "text", text } });
    const Json part = Json { { "type", "output_text" }, { "text", text } };
    push_event(id,
        Json { { "type", "response.content_part.done" }, { "response_id", response_id }, { "item_id", item_id },
            { "output_index", 0 }, { "content_index", 0 }, { "part", part } });
    item["status"] = "completed";
    item["content"] = Json::array({ part });
    push_event(id,
        Json { { "type", "response.output_item.done" }, { "response_id", response_id }, { "output_index", 0 },
            { "item", item } });

    response["status"] = "completed";
    response["output"] = Json::array({ item });
    Json usage = Json::object();
    usage["total_tokens"] = 460;
    usage["input_tokens"] = 400;
    usage["output_tokens"] = 60;
    usage["input_token_details"]
        = Json { { "text_tokens", 400 }, { "audio_tokens", 0 }, { "image_tokens", 0 }, { "cached_tokens", 0 } };
    usage["output_token_details"] = Json { { "text_tokens", 60 }, { "audio_tokens", 0 } };
    response["usage"] = usage;
    push_event(id, Json { { "type", "response.done" }, { "response", response } });
}

bool FakeRealtimeServer::play_spoken_turn(const SpokenTurn& turn)
{
    bool played = false;
    run_on_server_thread([&] {
        const int id = newest_open_id();
        if (id == 0) {
            return;
        }
        played = true;
        const std::string user_item = next_id("item");
        m_items.push_back(user_item);
        push_event(id,
            Json { { "type", "input_audio_buffer.speech_started" }, { "audio_start_ms", 1000 },
                { "item_id", user_item } });
        push_event(id,
            Json {
                { "type", "input_audio_buffer.speech_stopped" }, { "audio_end_ms", 2500 }, { "item_id", user_item } });
        push_event(id,
            Json { { "type", "input_audio_buffer.committed" }, { "previous_item_id", nullptr },
                { "item_id", user_item } });
        Json item = Json::object();
        item["id"] = user_item;
        item["object"] = "realtime.item";
        item["type"] = "message";
        item["status"] = "completed";
        item["role"] = "user";
        item["content"] = Json::array({ Json { { "type", "input_audio" }, { "transcript", nullptr } } });
        push_event(
            id, Json { { "type", "conversation.item.added" }, { "previous_item_id", nullptr }, { "item", item } });

        const Json transcription = Json { { "type", "conversation.item.input_audio_transcription.completed" },
            { "item_id", user_item }, { "content_index", 0 }, { "transcript", turn.user_transcript },
            { "usage", Json { { "type", "duration" }, { "seconds", 1.5 } } } };
        if (turn.user_transcript_timing == UserTranscript::before_reply) {
            push_event(id,
                Json { { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", user_item },
                    { "content_index", 0 }, { "delta", turn.user_transcript } });
            push_event(id, transcription);
        }
        play_reply(id, nullptr, turn.reply_transcript, turn.reply_pcm, turn.transcript_in_done);
        if (turn.user_transcript_timing == UserTranscript::after_reply) {
            push_event(id, transcription);
        }
    });
    return played;
}

std::vector<Json> FakeRealtimeServer::received() const
{
    std::lock_guard lock(observation_mutex());
    return m_received;
}

std::vector<Json> FakeRealtimeServer::received_of_type(const std::string& type) const
{
    std::lock_guard lock(observation_mutex());
    std::vector<Json> matching;
    for (const auto& event : m_received) {
        if (event.is_object() && text_field(event, "type") == type) {
            matching.push_back(event);
        }
    }
    return matching;
}

bool FakeRealtimeServer::wait_for_received(const std::string& type, std::size_t count, double timeout_seconds) const
{
    return wait_until(
        [&] {
            return static_cast<std::size_t>(std::count_if(m_received.begin(), m_received.end(), [&](const Json& event) {
                return event.is_object() && text_field(event, "type") == type;
            })) >= count;
        },
        timeout_seconds);
}

std::size_t FakeRealtimeServer::audio_bytes_received() const
{
    std::lock_guard lock(observation_mutex());
    return m_audio_bytes;
}

bool FakeRealtimeServer::wait_for_audio_bytes(std::size_t count, double timeout_seconds) const
{
    return wait_until([&] { return m_audio_bytes >= count; }, timeout_seconds);
}

void FakeRealtimeServer::detect_speech_by_energy(EnergyVoiceDetector::Options options)
{
    std::lock_guard lock(observation_mutex());
    m_voice_detector.emplace(options);
}

int FakeRealtimeServer::speech_detections() const
{
    std::lock_guard lock(observation_mutex());
    return m_voice_detector ? m_voice_detector->detections() : 0;
}

double FakeRealtimeServer::loudest_audio_rms() const
{
    std::lock_guard lock(observation_mutex());
    return m_voice_detector ? m_voice_detector->loudest_window_rms() : 0.0;
}

std::vector<Json> FakeRealtimeServer::sent() const
{
    std::lock_guard lock(observation_mutex());
    return m_sent;
}

} // namespace brivane::test
