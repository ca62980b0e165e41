#pragma once
// An in-process Gemini Live (BidiGenerateContent) server over TLS on 127.0.0.1 that behaves like
// the real service as far as the client can tell:
//
// - nothing is accepted before "setup"; a valid setup is answered with {"setupComplete": {}};
//   an invalid or a second setup (and any message before setup or of unknown shape) closes the
//   connection with 1007 "Request contains an invalid argument."; a model outside the known list
//   closes with 1008; an internal error closes with 1011;
// - every server message is a binary frame of UTF-8 JSON, pretty-printed unless asked otherwise;
// - a reply is serverContent messages with several 24 kHz PCM16 "inlineData" parts (about 200 ms
//   per message) interleaved with "outputTranscription", then "generationComplete", then
//   "turnComplete" with "usageMetadata" beside it, then "sessionResumptionUpdate" when the setup
//   asked for resumption;
// - a barge-in is "interrupted" followed by "turnComplete" without "generationComplete".
//
// Every message received is recorded. Scripting calls work from any thread (also from inside the
// server's own hooks) and return after the messages have been handed to the socket.

#include "support/energy_voice_detector.h"
#include "support/fake_tls_server.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brivane::test {

using LiveJson = nlohmann::ordered_json;

// One scripted model reply.
struct LiveReply {
    // Model speech, sent as outputTranscription pieces of at most `transcript_piece_chars` bytes
    // (cut on UTF-8 boundaries), interleaved with the audio.
    std::string transcript = "いいね、その調子！";
    std::size_t transcript_piece_chars = 9;
    int audio_ms = 600; // total voice; 0 sends none
    // The player's words, sent as inputTranscription after the first audio message (empty: none).
    std::string input_transcript;
    bool generation_complete = true;
    bool turn_complete = true;
    // Sent beside turnComplete; null sends no usage.
    LiveJson usage = LiveJson {
        { "promptTokenCount", 1200 },
        { "responseTokenCount", 80 },
        { "totalTokenCount", 1280 },
    };
};

// A message the server received, with the connection it came on (numbered from 1).
struct LiveReceived {
    int connection = 0;
    LiveJson message;
};

class FakeLiveServer : public FakeTlsServer {
public:
    enum class SetupAnswer {
        accept, // {"setupComplete": {}}
        invalid_argument, // close 1007
        internal_error, // close 1011
        silent, // never answers
    };

    static constexpr int AUDIO_SAMPLE_RATE = 24000;
    static constexpr int AUDIO_MS_PER_MESSAGE = 200;

    FakeLiveServer();
    ~FakeLiveServer() override;

    // --- behaviour (any thread) ------------------------------------------------------------
    void set_setup_answer(SetupAnswer answer);
    // Models (with "models/") that setup may name; empty accepts any (the default).
    void set_known_models(std::set<std::string> models);
    // A reply sent automatically after every text input ("realtimeInput" with "text"); none when
    // absent (the default).
    void set_auto_reply(std::optional<LiveReply> reply);
    // Detects the player's speech in the audio input by its energy, as the real service's voice
    // detection does, and answers it as a barge-in ("interrupted", then "turnComplete"). Off by
    // default.
    void detect_speech_by_energy(EnergyVoiceDetector::Options options);
    // How often the energy detection heard speech.
    [[nodiscard]] int speech_detections() const;

    // --- server messages to the newest connection (any thread) ----------------------------
    bool send_message(const LiveJson& message, bool pretty = true);
    bool send_reply(const LiveReply& reply = {});
    // Only the voice and transcript pieces of a reply, without any completion signal.
    bool send_reply_output(const LiveReply& reply);
    bool send_generation_complete();
    bool send_turn_complete(const LiveJson& usage = nullptr);
    bool send_output_transcription(const std::string& text);
    bool send_input_transcription(const std::string& text);
    bool send_audio(int audio_ms);
    // The player barged in: "interrupted", then "turnComplete" without "generationComplete".
    bool send_interruption();
    bool send_go_away(const std::string& time_left = "10s");
    bool send_resumption_update(const std::string& handle, bool resumable = true);
    bool send_error(const std::string& status, const std::string& message, int code = 400);

    // --- records (any thread) --------------------------------------------------------------
    [[nodiscard]] std::vector<LiveReceived> received() const;
    // The "setup" objects received, in order.
    [[nodiscard]] std::vector<LiveJson> setups() const;
    // The "realtimeInput" objects received, in order.
    [[nodiscard]] std::vector<LiveJson> realtime_inputs() const;
    // Decoded audio chunks received.
    [[nodiscard]] std::vector<std::string> audio_chunks() const;
    // The newest resumption handle the server handed out (empty when none).
    [[nodiscard]] std::string last_issued_handle() const;
    bool wait_for_setups(std::size_t count, double timeout_seconds) const;
    bool wait_for_realtime_inputs(std::size_t count, double timeout_seconds) const;
    bool wait_for_audio_chunks(std::size_t count, double timeout_seconds) const;
    void clear_records();

    // PCM16 of `audio_ms` milliseconds of a quiet 440 Hz tone at 24 kHz.
    [[nodiscard]] static std::string tone_pcm(int audio_ms);

protected:
    void on_connected(int id) override;
    void on_text(int id, const std::string& text) override;
    void on_binary(int id, const std::string& bytes) override;
    void on_disconnected(int id) override;

private:
    struct ConnectionState {
        bool setup_done = false;
        bool resumption = false;
    };

    void _receive(int id, const std::string& text);
    void _reject(int id, int code, const std::string& reason);
    bool _send_to_newest(const LiveJson& message, bool pretty = true);
    [[nodiscard]] static std::optional<std::string> _setup_problem(const LiveJson& setup);
    [[nodiscard]] static std::optional<std::string> _input_problem(const LiveJson& input);

    // Guarded by observation_mutex().
    SetupAnswer m_setup_answer = SetupAnswer::accept;
    std::set<std::string> m_known_models;
    std::optional<LiveReply> m_auto_reply;
    std::vector<LiveReceived> m_received;
    std::string m_last_handle;
    int m_handles_issued = 0;
    std::map<int, ConnectionState> m_connections;
    std::optional<EnergyVoiceDetector> m_voice_detector;
};

} // namespace brivane::test
