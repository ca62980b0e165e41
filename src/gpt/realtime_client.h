#pragma once
// The GPT stack's connection to the OpenAI Realtime API: one TLS WebSocket per GPT session,
// reopened after every drop, that configures the remote session, streams microphone audio, adds
// screen images, asks for proactive comments, truncates interrupted replies and turns server
// events into callbacks.
//
// Life cycle: construct, start() (starts the thread "realtime-websocket"), use, stop() (safe twice;
// the client may be started again). Every callback runs on one of the client's threads;
// send_audio() never blocks (microphone thread); send_image() / request_proactive_comment() come
// from the capture thread, request_summary() and stop() from the controller's session thread.

#include "common/clock.h"
#include "common/converters.h"
#include "common/event.h"
#include "common/session_report.h"
#include "common/session_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

struct RealtimeClientConfig {
    std::string api_key; // trimmed
    std::string model; // trimmed
    std::string voice;
    std::string system_prompt;
    std::string character_preset;
    int speech_level = 50;
    int roast_intensity = 55;
    std::string vad_mode = "server_vad"; // or "semantic_vad"; anything else: "server_vad"
    std::string reasoning_effort = "low"; // "low", "medium", "high", "none"; anything else: "low"
    int max_output_tokens = 256; // clamped to 32..1024
    int max_image_items = 2; // clamped to 1..8
    // The companion's notes from earlier sessions, with their heading; follows the instructions.
    std::string earlier_notes;
};

// Absent callbacks are skipped.
struct RealtimeClientCallbacks {
    // Every state but `budget`.
    std::function<void(const std::string& message, SessionState state)> on_status;
    std::function<void(const SessionError& error)> on_error;
    std::function<void()> on_session_ready;
    std::function<void(const std::string& pcm)> on_audio;
    std::function<void()> on_user_speech_started;
    std::function<void(const std::string& text)> on_user_transcript;
    std::function<void(const std::string& text, bool proactive)> on_assistant_transcript;
    // A piece of the reply's transcript as it arrives, before the whole text is known.
    std::function<void(const std::string& text)> on_assistant_transcript_delta;
    std::function<void(bool proactive)> on_response_started;
    std::function<void(const Json& usage)> on_response_done;
    std::function<void(const std::string& item_id)> on_image_item_created;
};

// Timings that tests and benchmarks change; the defaults are the product's.
struct RealtimeClientTuning {
    double ping_interval_seconds = 20.0;
    double pong_timeout_seconds = 10.0;
    // Waits before a reconnect; must return early once `stop_flag` is set.
    std::function<void(double delay_seconds, Event& stop_flag)> retry_wait;
    // How long a connection stayed ready (a steady one restarts the retry delays); the system
    // clock when empty.
    MonotonicClock clock;
};

// The model's text answer to request_summary().
struct SummaryReply {
    std::string text; // the response's whole output text
    Json usage; // the response.done "usage" object, as on_response_done gets it
};

class RealtimeClient {
public:
    static constexpr int SAMPLE_RATE = 24000;
    static constexpr std::size_t AUDIO_QUEUE_CHUNKS = 40;
    // One microphone chunk: 40 ms of PCM16 at SAMPLE_RATE.
    static constexpr std::size_t AUDIO_CHUNK_BYTES = SAMPLE_RATE / 25 * 2;
    static constexpr std::size_t VIEWER_COMMENTS_MAX_CHARS = 2000;
    static constexpr const char* DEFAULT_URL = "wss://api.openai.com/v1/realtime";
    // Replaces scheme, host and port of DEFAULT_URL (tests point it at a local server); wss only,
    // or ws to this computer.
    static constexpr const char* URL_OVERRIDE_VARIABLE = "AI_BRIVANE_OPENAI_URL";

    RealtimeClient(RealtimeClientConfig config, RealtimeClientCallbacks callbacks, RealtimeClientTuning tuning = {});
    ~RealtimeClient(); // stops; no callback begins afterwards

    RealtimeClient(const RealtimeClient&) = delete;
    RealtimeClient& operator=(const RealtimeClient&) = delete;

    void start();
    void stop();
    [[nodiscard]] bool is_connected() const;

    // Hands one chunk of PCM16 to the socket without waiting; false when empty, without a ready
    // session, or when the program already holds AUDIO_QUEUE_CHUNKS chunks' worth of unsent frames
    // (the uplink stalls). Screen images are skipped while half of that waits.
    bool send_audio(std::string_view pcm);
    bool send_image(const std::vector<std::uint8_t>& jpeg, std::string_view memory_context);
    bool request_proactive_comment(std::string_view memory_context);
    // Viewers' chat lines as a user-side text item and a reply to them (first
    // VIEWER_COMMENTS_MAX_CHARS characters); false while a reply is under way or requested.
    bool send_viewer_comments(std::string_view text);
    bool truncate_last_response(int played_ms);
    bool cancel_response();
    // Asks the model for a text answer outside the conversation and waits at most `bound` for it.
    // Empty when not connected, when the send fails, when the service answers with an error or a
    // failed/cancelled/incomplete response, or when the bound passes first; stop() and a dropped
    // connection end the wait at once. The answer's events reach none of the callbacks. Called
    // from a thread that is none of the client's own (the controller's session thread), before
    // stop(); one request at a time (a second one meanwhile gets empty at once).
    std::optional<SummaryReply> request_summary(
        std::string_view instructions, std::string_view input, std::chrono::milliseconds bound);

    // Bytes queued or buffered that have not reached the network yet.
    [[nodiscard]] std::size_t unsent_bytes() const;

    // The settings after normalising (for the session controller and tests).
    [[nodiscard]] const RealtimeClientConfig& config() const;

    // The endpoint: DEFAULT_URL (or its override) with the model as the percent-encoded query;
    // empty when the override is refused (see net/service_endpoint.h).
    [[nodiscard]] static std::string endpoint_url(std::string_view model);
    // What a server `error` event with this `type` and `code` means: a refused key or unknown
    // model ends the connection for good (the server closes it and no retry can mend it).
    [[nodiscard]] static ReportKind error_kind(std::string_view type, std::string_view code);
    // The `session.update` event for this configuration.
    [[nodiscard]] Json session_update_event() const;
    // One server frame, handled as the reader thread handles it (tests and fuzzers feed frames here).
    void _on_message(const std::string& payload, bool is_binary);

private:
    class Core;
    std::shared_ptr<Core> m_core;
};

} // namespace brivane
