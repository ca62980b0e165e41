#include "support/fake_live_server.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brivane::test {

namespace {

constexpr const char* INVALID_ARGUMENT = "Request contains an invalid argument.";

const std::set<std::string> CLIENT_MESSAGE_KEYS { "setup", "clientContent", "realtimeInput", "toolResponse" };
const std::set<std::string> SETUP_KEYS { "model", "generationConfig", "systemInstruction", "tools",
    "realtimeInputConfig", "sessionResumption", "contextWindowCompression", "inputAudioTranscription",
    "outputAudioTranscription", "proactivity" };
const std::set<std::string> REALTIME_INPUT_KEYS { "mediaChunks", "audio", "video", "text", "activityStart",
    "activityEnd", "audioStreamEnd" };

std::string to_base64(const std::string& bytes)
{
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

// Splits UTF-8 text into pieces of at most `max_bytes` bytes (at least one character each).
std::vector<std::string> utf8_pieces(const std::string& text, std::size_t max_bytes)
{
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        length = std::min(length, text.size() - i);
        if (!current.empty() && current.size() + length > max_bytes) {
            pieces.push_back(std::move(current));
            current.clear();
        }
        current.append(text, i, length);
        i += length;
    }
    if (!current.empty()) {
        pieces.push_back(std::move(current));
    }
    return pieces;
}

LiveJson audio_part(const std::string& pcm)
{
    return LiveJson { { "inlineData",
        { { "mimeType", "audio/pcm;rate=" + std::to_string(FakeLiveServer::AUDIO_SAMPLE_RATE) },
            { "data", to_base64(pcm) } } } };
}

bool has_unknown_keys(const LiveJson& object, const std::set<std::string>& allowed)
{
    return std::any_of(
        object.items().begin(), object.items().end(), [&](const auto& item) { return !allowed.contains(item.key()); });
}

bool is_base64(const LiveJson& value)
{
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return false;
    }
    return static_cast<bool>(QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(value.get<std::string>()), QByteArray::AbortOnBase64DecodingErrors));
}

} // namespace

FakeLiveServer::FakeLiveServer() = default;

FakeLiveServer::~FakeLiveServer()
{
    stop();
}

// ---------------------------------------------------------------------------------------------
// Behaviour

void FakeLiveServer::set_setup_answer(SetupAnswer answer)
{
    std::lock_guard lock(observation_mutex());
    m_setup_answer = answer;
}

void FakeLiveServer::set_known_models(std::set<std::string> models)
{
    std::lock_guard lock(observation_mutex());
    m_known_models = std::move(models);
}

void FakeLiveServer::set_auto_reply(std::optional<LiveReply> reply)
{
    std::lock_guard lock(observation_mutex());
    m_auto_reply = std::move(reply);
}

// ---------------------------------------------------------------------------------------------
// Server messages

std::string FakeLiveServer::tone_pcm(int audio_ms)
{
    const int samples = AUDIO_SAMPLE_RATE * std::max(0, audio_ms) / 1000;
    std::string pcm(static_cast<std::size_t>(samples) * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        const double phase = 2.0 * std::numbers::pi * 440.0 * i / AUDIO_SAMPLE_RATE;
        const auto value = static_cast<std::int16_t>(std::lround(3000.0 * std::sin(phase)));
        const auto bits = static_cast<std::uint16_t>(value);
        pcm[static_cast<std::size_t>(i) * 2] = static_cast<char>(bits & 0xFF);
        pcm[static_cast<std::size_t>(i) * 2 + 1] = static_cast<char>(bits >> 8);
    }
    return pcm;
}

bool FakeLiveServer::_send_to_newest(const LiveJson& message, bool pretty)
{
    // The real service sends every message as a binary frame of UTF-8 JSON.
    return send_binary(pretty ? message.dump(2) : message.dump());
}

bool FakeLiveServer::send_message(const LiveJson& message, bool pretty)
{
    return _send_to_newest(message, pretty);
}

bool FakeLiveServer::send_audio(int audio_ms)
{
    const std::string pcm = tone_pcm(audio_ms);
    // Two parts in one message, as the service often does.
    const std::size_t half = (pcm.size() / 4) * 2;
    LiveJson parts = LiveJson::array();
    parts.push_back(audio_part(pcm.substr(0, half)));
    if (half < pcm.size()) {
        parts.push_back(audio_part(pcm.substr(half)));
    }
    return _send_to_newest(LiveJson { { "serverContent", { { "modelTurn", { { "parts", parts } } } } } });
}

bool FakeLiveServer::send_output_transcription(const std::string& text)
{
    return _send_to_newest(LiveJson { { "serverContent", { { "outputTranscription", { { "text", text } } } } } });
}

bool FakeLiveServer::send_input_transcription(const std::string& text)
{
    return _send_to_newest(LiveJson { { "serverContent", { { "inputTranscription", { { "text", text } } } } } });
}

bool FakeLiveServer::send_reply_output(const LiveReply& reply)
{
    const std::vector<std::string> pieces
        = utf8_pieces(reply.transcript, std::max<std::size_t>(1, reply.transcript_piece_chars));
    const int audio_messages = (std::max(0, reply.audio_ms) + AUDIO_MS_PER_MESSAGE - 1) / AUDIO_MS_PER_MESSAGE;
    const std::size_t rounds = std::max<std::size_t>(pieces.size(), static_cast<std::size_t>(audio_messages));
    int audio_left_ms = reply.audio_ms;
    bool ok = true;
    for (std::size_t round = 0; round < rounds; ++round) {
        if (audio_left_ms > 0) {
            const int this_ms = std::min(audio_left_ms, AUDIO_MS_PER_MESSAGE);
            audio_left_ms -= this_ms;
            if (round % 2 == 1 && round < pieces.size()) {
                // Voice and transcript in one message now and then.
                const std::string pcm = tone_pcm(this_ms);
                ok = _send_to_newest(LiveJson { { "serverContent",
                         { { "modelTurn", { { "parts", LiveJson::array({ audio_part(pcm) }) } } },
                             { "outputTranscription", { { "text", pieces[round] } } } } } })
                    && ok;
                continue;
            }
            ok = send_audio(this_ms) && ok;
        }
        if (round < pieces.size()) {
            ok = send_output_transcription(pieces[round]) && ok;
        }
        if (round == 0 && !reply.input_transcript.empty()) {
            ok = send_input_transcription(reply.input_transcript) && ok;
        }
    }
    return ok;
}

bool FakeLiveServer::send_generation_complete()
{
    return _send_to_newest(LiveJson { { "serverContent", { { "generationComplete", true } } } });
}

bool FakeLiveServer::send_turn_complete(const LiveJson& usage)
{
    LiveJson message { { "serverContent", { { "turnComplete", true } } } };
    if (!usage.is_null()) {
        message["usageMetadata"] = usage;
    }
    return _send_to_newest(message);
}

bool FakeLiveServer::send_reply(const LiveReply& reply)
{
    bool ok = send_reply_output(reply);
    if (reply.generation_complete) {
        ok = send_generation_complete() && ok;
    }
    if (reply.turn_complete) {
        ok = send_turn_complete(reply.usage) && ok;
        bool resumption = false;
        std::string handle;
        {
            std::lock_guard lock(observation_mutex());
            for (const auto& [id, state] : m_connections) {
                resumption = state.resumption; // the newest connection is the last one
            }
            if (resumption) {
                handle = "fake-handle-" + std::to_string(++m_handles_issued);
            }
        }
        if (resumption) {
            ok = send_resumption_update(handle) && ok;
        }
    }
    return ok;
}

bool FakeLiveServer::send_interruption()
{
    const bool interrupted = _send_to_newest(LiveJson { { "serverContent", { { "interrupted", true } } } });
    return send_turn_complete() && interrupted;
}

bool FakeLiveServer::send_go_away(const std::string& time_left)
{
    return _send_to_newest(LiveJson { { "goAway", { { "timeLeft", time_left } } } });
}

bool FakeLiveServer::send_resumption_update(const std::string& handle, bool resumable)
{
    {
        std::lock_guard lock(observation_mutex());
        if (resumable) {
            m_last_handle = handle;
        }
    }
    return _send_to_newest(
        LiveJson { { "sessionResumptionUpdate", { { "newHandle", handle }, { "resumable", resumable } } } });
}

bool FakeLiveServer::send_error(const std::string& status, const std::string& message, int code)
{
    return _send_to_newest(
        LiveJson { { "error", { { "code", code }, { "message", message }, { "status", status } } } });
}

// ---------------------------------------------------------------------------------------------
// Receiving

void FakeLiveServer::on_connected(int id)
{
    std::lock_guard lock(observation_mutex());
    m_connections[id] = ConnectionState {};
}

void FakeLiveServer::on_disconnected(int id)
{
    std::lock_guard lock(observation_mutex());
    m_connections.erase(id);
}

void FakeLiveServer::on_text(int id, const std::string& text)
{
    _receive(id, text);
}

void FakeLiveServer::on_binary(int id, const std::string& bytes)
{
    // The service reads binary frames of JSON as well.
    _receive(id, bytes);
}

void FakeLiveServer::_reject(int id, int code, const std::string& reason)
{
    close_to(id, code, reason);
}

std::optional<std::string> FakeLiveServer::_setup_problem(const LiveJson& setup)
{
    if (!setup.is_object() || has_unknown_keys(setup, SETUP_KEYS)) {
        return INVALID_ARGUMENT;
    }
    const auto model = setup.find("model");
    if (model == setup.end() || !model->is_string() || !model->get<std::string>().starts_with("models/")) {
        return INVALID_ARGUMENT;
    }
    if (const auto config = setup.find("generationConfig"); config != setup.end()) {
        if (!config->is_object()) {
            return INVALID_ARGUMENT;
        }
        if (const auto tokens = config->find("maxOutputTokens");
            tokens != config->end() && !tokens->is_number_integer()) {
            return INVALID_ARGUMENT;
        }
        if (const auto thinking = config->find("thinkingConfig"); thinking != config->end()) {
            static const std::set<std::string> levels { "MINIMAL", "LOW", "MEDIUM", "HIGH" };
            const auto level = thinking->find("thinkingLevel");
            if (level != thinking->end() && (!level->is_string() || !levels.contains(level->get<std::string>()))) {
                return INVALID_ARGUMENT;
            }
        }
    }
    if (const auto resumption = setup.find("sessionResumption"); resumption != setup.end()) {
        if (!resumption->is_object()) {
            return INVALID_ARGUMENT;
        }
    }
    return std::nullopt;
}

std::optional<std::string> FakeLiveServer::_input_problem(const LiveJson& input)
{
    if (!input.is_object() || input.empty() || has_unknown_keys(input, REALTIME_INPUT_KEYS)) {
        return INVALID_ARGUMENT;
    }
    for (const char* media : { "audio", "video" }) {
        const auto blob = input.find(media);
        if (blob == input.end()) {
            continue;
        }
        if (!blob->is_object() || !is_base64(blob->value("data", LiveJson())) || !blob->contains("mimeType")) {
            return INVALID_ARGUMENT;
        }
    }
    if (const auto text = input.find("text"); text != input.end() && !text->is_string()) {
        return INVALID_ARGUMENT;
    }
    return std::nullopt;
}

void FakeLiveServer::_receive(int id, const std::string& text)
{
    LiveJson message = LiveJson::parse(text, nullptr, false);
    bool setup_done = false;
    SetupAnswer answer = SetupAnswer::accept;
    std::set<std::string> known_models;
    std::optional<LiveReply> auto_reply;
    {
        std::lock_guard lock(observation_mutex());
        if (!message.is_discarded()) {
            m_received.push_back(LiveReceived { id, message });
        }
        setup_done = m_connections[id].setup_done;
        answer = m_setup_answer;
        known_models = m_known_models;
        auto_reply = m_auto_reply;
    }
    notify_observers();

    if (message.is_discarded() || !message.is_object() || message.size() != 1
        || has_unknown_keys(message, CLIENT_MESSAGE_KEYS)) {
        _reject(id, 1007, INVALID_ARGUMENT);
        return;
    }
    if (message.contains("setup")) {
        if (setup_done) {
            _reject(id, 1007, INVALID_ARGUMENT);
            return;
        }
        const LiveJson& setup = message["setup"];
        if (const auto problem = _setup_problem(setup)) {
            _reject(id, 1007, *problem);
            return;
        }
        const std::string model = setup["model"].get<std::string>();
        if (!known_models.empty() && !known_models.contains(model)) {
            _reject(
                id, 1008, model + " is not found for API version v1beta, or is not supported for bidiGenerateContent.");
            return;
        }
        switch (answer) {
        case SetupAnswer::invalid_argument:
            _reject(id, 1007, INVALID_ARGUMENT);
            return;
        case SetupAnswer::internal_error:
            _reject(id, 1011, "Internal error encountered.");
            return;
        case SetupAnswer::silent:
            return;
        case SetupAnswer::accept:
            break;
        }
        {
            std::lock_guard lock(observation_mutex());
            m_connections[id].setup_done = true;
            m_connections[id].resumption = setup.contains("sessionResumption");
        }
        _send_to_newest(LiveJson { { "setupComplete", LiveJson::object() } });
        return;
    }
    if (!setup_done) {
        // Nothing is accepted before setup.
        _reject(id, 1007, INVALID_ARGUMENT);
        return;
    }
    if (message.contains("realtimeInput")) {
        const LiveJson& input = message["realtimeInput"];
        if (const auto problem = _input_problem(input)) {
            _reject(id, 1007, *problem);
            return;
        }
        if (input.contains("text") && auto_reply) {
            send_reply(*auto_reply);
        }
        if (input.contains("audio") && input["audio"].contains("data") && input["audio"]["data"].is_string()) {
            int started = 0;
            {
                std::lock_guard lock(observation_mutex());
                if (m_voice_detector) {
                    const QByteArray pcm
                        = QByteArray::fromBase64(QByteArray::fromStdString(input["audio"]["data"].get<std::string>()));
                    for (const auto& detection : m_voice_detector->feed(pcm.toStdString())) {
                        started += detection.event == EnergyVoiceDetector::Event::started ? 1 : 0;
                    }
                }
            }
            for (int i = 0; i < started; ++i) {
                send_interruption();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Records

std::vector<LiveReceived> FakeLiveServer::received() const
{
    std::lock_guard lock(observation_mutex());
    return m_received;
}

std::vector<LiveJson> FakeLiveServer::setups() const
{
    std::vector<LiveJson> result;
    for (const auto& item : received()) {
        if (item.message.is_object() && item.message.contains("setup")) {
            result.push_back(item.message["setup"]);
        }
    }
    return result;
}

std::vector<LiveJson> FakeLiveServer::realtime_inputs() const
{
    std::vector<LiveJson> result;
    for (const auto& item : received()) {
        if (item.message.is_object() && item.message.contains("realtimeInput")) {
            result.push_back(item.message["realtimeInput"]);
        }
    }
    return result;
}

std::vector<std::string> FakeLiveServer::audio_chunks() const
{
    std::vector<std::string> result;
    for (const auto& input : realtime_inputs()) {
        if (input.contains("audio") && input["audio"].contains("data")) {
            result.push_back(
                QByteArray::fromBase64(QByteArray::fromStdString(input["audio"]["data"].get<std::string>()))
                    .toStdString());
        }
    }
    return result;
}

void FakeLiveServer::detect_speech_by_energy(EnergyVoiceDetector::Options options)
{
    std::lock_guard lock(observation_mutex());
    m_voice_detector.emplace(options);
}

int FakeLiveServer::speech_detections() const
{
    std::lock_guard lock(observation_mutex());
    return m_voice_detector ? m_voice_detector->detections() : 0;
}

std::string FakeLiveServer::last_issued_handle() const
{
    std::lock_guard lock(observation_mutex());
    return m_last_handle;
}

namespace {

template <typename Predicate> std::size_t count_received(const std::vector<LiveReceived>& items, Predicate predicate)
{
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), predicate));
}

} // namespace

bool FakeLiveServer::wait_for_setups(std::size_t count, double timeout_seconds) const
{
    return wait_until(
        [&] {
            return count_received(m_received, [](const LiveReceived& item) {
                return item.message.is_object() && item.message.contains("setup");
            }) >= count;
        },
        timeout_seconds);
}

bool FakeLiveServer::wait_for_realtime_inputs(std::size_t count, double timeout_seconds) const
{
    return wait_until(
        [&] {
            return count_received(m_received, [](const LiveReceived& item) {
                return item.message.is_object() && item.message.contains("realtimeInput");
            }) >= count;
        },
        timeout_seconds);
}

bool FakeLiveServer::wait_for_audio_chunks(std::size_t count, double timeout_seconds) const
{
    return wait_until(
        [&] {
            return count_received(m_received, [](const LiveReceived& item) {
                return item.message.is_object() && item.message.contains("realtimeInput")
                    && item.message["realtimeInput"].contains("audio");
            }) >= count;
        },
        timeout_seconds);
}

void FakeLiveServer::clear_records()
{
    {
        std::lock_guard lock(observation_mutex());
        m_received.clear();
    }
    notify_observers();
}

} // namespace brivane::test
