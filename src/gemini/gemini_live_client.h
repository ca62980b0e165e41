#pragma once
// The Gemini stack's connection to the Live API (BidiGenerateContent): one TLS WebSocket kept open
// for a session and re-opened after a drop with the server's resumption handle, plus the tracker
// that decides which model output belongs to which reply and when a reply is over.
//
// Life cycle: construct, start() (thread "gemini-websocket"), send_* from any thread, stop() (safe
// twice, also when never started; never from a callback that runs on the reader thread).
// Callbacks run on the reader thread, except the end-of-turn ones, which run on the timer
// scheduler's thread, and on_error, which also runs on the callers' threads.
// A process that uses the client must have a QCoreApplication (the WebSocket layer needs one).

#include "common/clock.h"
#include "common/converters.h"
#include "common/event.h"
#include "common/session_report.h"
#include "common/session_state.h"
#include "common/timer_scheduler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brivane {

struct GeminiLiveCallbacks {
    // Every state but `budget`.
    std::function<void(const std::string& message, SessionState state)> on_status;
    // A Japanese message for the user, already redacted.
    std::function<void(const SessionError& error)> on_error;
    // The server accepted the setup; once per connection, again after every reconnect.
    std::function<void()> on_session_ready;
    // PCM16, 24 kHz mono, of the current reply.
    std::function<void(const std::string& pcm)> on_audio;
    // The server interrupted a reply while the microphone is in use (the player barged in).
    std::function<void()> on_user_speech_started;
    std::function<void(const std::string& text)> on_user_transcript;
    std::function<void(const std::string& text, bool proactive)> on_assistant_transcript;
    // A piece of the reply's transcript as it arrives, before the turn ends.
    std::function<void(const std::string& text)> on_assistant_transcript_delta;
    std::function<void(bool proactive)> on_response_started;
    // The newest usage object of the finished turn (possibly empty).
    std::function<void(const Json& usage)> on_response_done;
    std::function<void(const std::string& message)> on_diagnostic;
};

// What the client is built with; the controller passes values already bounded by the settings.
struct GeminiLiveClientOptions {
    std::string api_key;
    std::string model;
    std::string voice;
    std::string system_prompt;
    std::string character_preset;
    int speech_level = 0;
    int roast_intensity = 0;
    int response_length_level = 60;
    std::string thinking_level { "low" };
    int max_output_tokens = 512;
    bool microphone_enabled = true;
    // The companion's notes from earlier sessions, with their heading; follows the instructions.
    std::string earlier_notes;
};

// Seams for tests and for sharing: all optional.
struct GeminiLiveClientEnvironment {
    // Monotonic seconds for the image interval and the turn timers; the system clock when empty.
    MonotonicClock clock;
    // Runs the end-of-turn timers; the client makes its own when absent. When shared, it must
    // outlive the client.
    std::shared_ptr<TimerScheduler> timer_scheduler;
    // The wait before a reconnect: must return early once `stop_flag` is set. When empty the
    // client waits on the stop flag itself.
    std::function<void(double seconds, Event& stop_flag)> retry_wait;
};

class GeminiLiveClient {
public:
    static constexpr int INPUT_SAMPLE_RATE = 16000;
    static constexpr int OUTPUT_SAMPLE_RATE = 24000;
    static constexpr double MIN_IMAGE_INTERVAL_SECONDS = 1.0;
    static constexpr double TURN_COMPLETE_GRACE_SECONDS = 0.8;
    static constexpr double GENERATION_COMPLETE_FALLBACK_SECONDS = 3.0;
    static constexpr double COMPLETION_RETRY_SECONDS = 0.1;
    static constexpr std::size_t MAX_TEXT_INPUT_LENGTH = 2000;
    static constexpr std::size_t MAX_INSTRUCTION_LENGTH = 5000;
    static constexpr std::size_t AUDIO_QUEUE_CHUNKS = 40;
    // One microphone chunk: 40 ms of PCM16 at INPUT_SAMPLE_RATE.
    static constexpr std::size_t AUDIO_CHUNK_BYTES = INPUT_SAMPLE_RATE / 25 * 2;
    static constexpr std::string_view WS_ENDPOINT = "wss://generativelanguage.googleapis.com/ws/"
                                                    "google.ai.generativelanguage.v1beta.GenerativeService."
                                                    "BidiGenerateContent";
    // Replaces scheme, host and port of WS_ENDPOINT when set; wss only, or ws to this computer.
    static constexpr const char* ENDPOINT_OVERRIDE_VARIABLE = "AI_BRIVANE_GEMINI_URL";
    // Keep-alive: a ping every interval; a pong later than the time-out ends the connection as a
    // socket error. The service echoes the payload in its pong; any text would do, and it is a
    // fixed one so that a capture of the connection shows which pings are ours.
    static constexpr double PING_INTERVAL_SECONDS = 20.0;
    static constexpr double PONG_TIMEOUT_SECONDS = 10.0;
    static constexpr std::string_view PING_PAYLOAD = "bwnfka-gtazbll";

    GeminiLiveClient(
        GeminiLiveClientOptions options, GeminiLiveCallbacks callbacks, GeminiLiveClientEnvironment environment = {});

    // What a server error with this `status` (and numeric `code`, 0 when absent) means: a refused
    // key or permission, a rejected request or an unknown model ends the connection for good.
    [[nodiscard]] static ReportKind error_kind(std::string_view status, int code);
    ~GeminiLiveClient(); // stops; no callback begins afterwards

    GeminiLiveClient(const GeminiLiveClient&) = delete;
    GeminiLiveClient& operator=(const GeminiLiveClient&) = delete;

    // Does nothing while the connection loop runs, and when called on the reader thread.
    void start();
    void stop();

    [[nodiscard]] bool is_connected() const;
    // A reply is requested or in progress.
    [[nodiscard]] bool is_response_active() const;

    // Hands microphone PCM16 (16 kHz mono) to the socket without waiting; false when refused,
    // without a ready session, or when the program already holds AUDIO_QUEUE_CHUNKS chunks' worth of unsent frames (the
    // uplink stalls). Screen images are skipped while half of that waits.
    bool send_audio(std::string_view pcm);
    // One image on its own; begins no reply. The memory context is not used.
    bool send_image(std::string_view jpeg, std::string_view memory_context = {});
    // A typed user turn (first MAX_TEXT_INPUT_LENGTH characters, trimmed).
    bool send_text(std::string_view text);
    // The image and the observation instruction in one message; begins a proactive reply.
    bool send_screen_observation(std::string_view jpeg, std::string_view memory_context, bool periodic);
    // The observation instruction alone, as a proactive text turn.
    bool request_proactive_comment(std::string_view memory_context, bool periodic);
    // The Live API stops the model itself when the player speaks: these do nothing.
    bool truncate_last_response(int played_ms);
    bool cancel_response();

    // Bytes queued or buffered that have not reached the network yet.
    [[nodiscard]] std::size_t unsent_bytes() const;

    // The stored values after construction rules (for the controller and tests).
    [[nodiscard]] const GeminiLiveClientOptions& options() const;

    // The setup message for the current resumption handle.
    [[nodiscard]] Json _build_setup_message() const;
    [[nodiscard]] std::string _build_proactive_instruction(std::string_view memory_context, bool periodic) const;
    // The endpoint URL with the key, percent-encoded; empty when the override is refused.
    [[nodiscard]] std::string _build_url() const;
    // The program's redaction with this client's key.
    [[nodiscard]] std::string _safe_message(std::string_view text) const;
    // One server frame, handled as the reader thread handles it (tests and fuzzers feed frames here).
    void _on_message(const std::string& payload, bool is_binary);

private:
    class Core;
    // Tests reach the internal steps through this accessor.
    friend struct GeminiLiveClientProbe;

    // Shared with the client's threads, which keep it alive until they end.
    std::shared_ptr<Core> m_core;
};

} // namespace brivane
