#pragma once
// The inside of GeminiLiveClient, shared by its two source files (the connection and messages in
// gemini_live_client.cpp, the response turns in gemini_response_turns.cpp). The client's threads
// hold it through a shared pointer, so it outlives a thread that is let go by stop.

#include "gemini/gemini_live_client.h"
#include "net/reconnecting_connection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brivane {

class GeminiLiveClient::Core : public std::enable_shared_from_this<Core> {
public:
    Core(GeminiLiveClientOptions options, GeminiLiveCallbacks callbacks, GeminiLiveClientEnvironment environment);
    ~Core();

    void start();
    void stop();
    void close_reports() { m_connection.close_reports(); }

    [[nodiscard]] bool is_connected() const { return m_connection.is_ready(); }
    [[nodiscard]] bool is_response_active() const;
    [[nodiscard]] std::size_t unsent_bytes() const { return m_connection.unsent_bytes(); }

    bool send_audio(std::string_view pcm);
    bool send_image(std::string_view jpeg);
    bool send_text(std::string_view text);
    bool send_screen_observation(std::string_view jpeg, std::string_view memory_context, bool periodic);
    bool request_proactive_comment(std::string_view memory_context, bool periodic);

    [[nodiscard]] Json _build_setup_message() const;
    [[nodiscard]] std::string _build_proactive_instruction(std::string_view memory_context, bool periodic) const;
    [[nodiscard]] std::string _build_url() const;
    [[nodiscard]] std::string _safe_message(std::string_view text) const { return m_connection.redact(text); }

    // Connection (reader thread).
    void _on_attempt();
    void _on_open();
    void _on_message(const std::string& payload, bool is_binary);
    void _on_close(std::optional<int> code, const std::string& reason);
    void _on_ws_error(const std::string& error_text);
    void _on_finished();
    void _handle_server_error(const Json& error);
    bool _send(const Json& message);
    bool _send_text_input(std::string_view text, bool proactive);

    // Response turns.
    std::optional<std::uint64_t> _begin_response_request(bool proactive);
    void _rollback_response_request(std::uint64_t generation);
    void _reset_connection_state();
    void _handle_server_content(const Json& content);
    bool _mark_response_started();
    void _handle_interruption();
    void _schedule_finish_turn();
    void _defer_turn_completion_for_late_data();
    void _finish_turn_after_grace(std::uint64_t generation, std::uint64_t token);
    void _finish_turn(std::optional<std::uint64_t> expected_generation, std::optional<std::uint64_t> expected_token);
    void _arm_turn_complete_timer_locked(std::uint64_t generation, double delay_seconds);
    void _cancel_turn_complete_timer_locked();
    void _reset_turn_state_locked();

    // Reports to the caller: skipped when absent or once the session is over; nothing thrown
    // goes further.
    template <typename Callback, typename... Args> void _report(const Callback& callback, Args&&... args)
    {
        m_connection.report(callback, std::forward<Args>(args)...);
    }
    void _emit_status(const std::string& message, SessionState state);
    void _emit_error(const std::string& message, ReportKind kind = ReportKind::plain);
    void _emit_diagnostic(const std::string& message);

    GeminiLiveClientOptions m_options;
    const GeminiLiveCallbacks m_callbacks;
    const MonotonicClock m_clock;

    // The service accepted this connection's setup; cleared at every attempt and close.
    std::atomic<bool> m_setup_accepted = false;

    // The state lock and everything it guards.
    mutable std::mutex m_state_mutex;
    std::string m_resumption_handle;
    double m_last_image_time = 0.0;

    std::uint64_t m_response_generation = 0;
    bool m_response_requested = false;
    bool m_response_active = false;
    bool m_response_kind = false;
    bool m_response_interrupted = false;
    bool m_speech_interrupt_notified = false;
    std::optional<TimerScheduler::Token> m_completion_timer;
    std::optional<std::uint64_t> m_completion_timer_generation;
    std::uint64_t m_completion_timer_token = 0;
    bool m_turn_complete_received = false;
    bool m_generation_complete_received = false;
    double m_turn_complete_time = 0.0;
    std::uint64_t m_response_audio_bytes = 0;
    std::string m_input_transcript;
    std::string m_output_transcript;
    Json m_latest_usage = Json::object();

    std::shared_ptr<TimerScheduler> m_scheduler;
    // Last: its threads stop before the state above goes.
    ReconnectingConnection m_connection;
};

} // namespace brivane
