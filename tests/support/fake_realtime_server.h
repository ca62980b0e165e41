#pragma once
// An in-process stand-in for the OpenAI Realtime service over TLS on 127.0.0.1, faithful to the
// events the real service sends: "session.created" on connect, "session.updated" after
// "session.update", "conversation.item.added" for created items, a full reply for
// "response.create" (echoing its metadata), a text answer outside the conversation for an
// out-of-band "response.create" (conversation "none"), deletions, truncations, and "error" events
// for bad requests. Tests play spoken turns and faults on demand and inspect every message received.
//
// Point a client at it with AI_BRIVANE_OPENAI_URL=base_url() and AI_BRIVANE_CA_FILE (trust_test_ca()).

#include "common/converters.h"
#include "support/energy_voice_detector.h"
#include "support/fake_tls_server.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brivane::test {

class FakeRealtimeServer : public FakeTlsServer {
public:
    explicit FakeRealtimeServer(ServerCertificate certificate = ServerCertificate::trusted);
    ~FakeRealtimeServer() override;

    // --- behaviour ------------------------------------------------------------------------
    // Whether "session.update" is answered with "session.updated" (default true).
    void answer_session_update(bool answer);
    // The reply played for each "response.create" (default: a short Japanese line).
    void set_reply(std::string transcript, std::string pcm);
    // The text answer to an out-of-band "response.create" (conversation "none"); setting it ends
    // a withholding.
    void set_summary_reply(std::string text);
    // Out-of-band requests are recorded but never answered (the model that does not answer in time).
    void withhold_summary_reply();
    // Detects the player's speech in the appended audio by its energy, as the real service's
    // voice detection does, and announces it with "input_audio_buffer.speech_started" and
    // "speech_stopped" (off by default: the scripted turns below stand for the player).
    void detect_speech_by_energy(EnergyVoiceDetector::Options options);

    // --- scripted events (to the newest connection) ---------------------------------------
    bool send_event(const Json& event);
    // An "error" event.
    bool send_error(
        const std::string& code, const std::string& message, const std::string& type = "invalid_request_error");

    enum class UserTranscript { before_reply, after_reply, none };
    struct SpokenTurn {
        std::string user_transcript = "これ見て";
        std::string reply_transcript = "おっ、いい動きだね！";
        std::string reply_pcm = std::string(9600, '\x01'); // 200 ms at 24 kHz
        UserTranscript user_transcript_timing = UserTranscript::after_reply;
        bool transcript_in_done = true; // false: the done event carries an empty transcript
    };
    // The player speaks and the model answers: VAD events, items, the streamed reply (audio and
    // transcript deltas of varying sizes, interleaved, faster than real time) and its usage.
    bool play_spoken_turn(const SpokenTurn& turn);
    bool play_spoken_turn() { return play_spoken_turn(SpokenTurn {}); }

    // --- records ---------------------------------------------------------------------------
    // Every message received, parsed; a frame that was not JSON is recorded as a JSON string.
    [[nodiscard]] std::vector<Json> received() const;
    [[nodiscard]] std::vector<Json> received_of_type(const std::string& type) const;
    bool wait_for_received(const std::string& type, std::size_t count, double timeout_seconds) const;
    // Bytes of PCM received through "input_audio_buffer.append".
    [[nodiscard]] std::size_t audio_bytes_received() const;
    bool wait_for_audio_bytes(std::size_t count, double timeout_seconds) const;
    // How often the energy detection heard speech, and the loudest 20 ms it was sent.
    [[nodiscard]] int speech_detections() const;
    [[nodiscard]] double loudest_audio_rms() const;
    // The events this server sent, in order (all connections).
    [[nodiscard]] std::vector<Json> sent() const;

protected:
    void on_connected(int id) override;
    void on_text(int id, const std::string& text) override;
    void on_binary(int id, const std::string& bytes) override;

private:
    void handle(int id, const Json& event);
    void push_event(int id, Json event);
    void play_reply(
        int id, const Json& metadata, const std::string& transcript, const std::string& pcm, bool transcript_in_done);
    void play_text_reply(int id, const Json& metadata, const std::string& text);
    std::string next_id(const char* prefix);

    // Guarded by observation_mutex().
    bool m_answer_session_update = true;
    std::string m_reply_transcript = "ナイス！";
    std::string m_reply_pcm = std::string(4800, '\x02');
    std::string m_summary_reply = "ゲーム: テストゲーム\nプレイヤーは氷の神殿のボスで苦戦していた。";
    bool m_withhold_summary_reply = false;
    std::vector<Json> m_received;
    std::vector<Json> m_sent;
    std::size_t m_audio_bytes = 0;
    std::optional<EnergyVoiceDetector> m_voice_detector;

    // Server thread only.
    std::vector<std::string> m_items; // ids of the conversation's items
    int m_counter = 0;
};

} // namespace brivane::test
