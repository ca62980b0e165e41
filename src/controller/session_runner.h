#pragma once
// The life of one session, the same for both stacks: the running flag and the session number, the
// shared settings, the client and capture worker slots and the voice audio, the start,
// the steps once the remote session is ready, the stop, the window's setters, the log and the
// reports, and the spending guard. A stack's controller owns one runner and adds what is its own
// through its StackSession (see there for the lock rule).
//
// Threads: `start`, `stop`, the setters and `update_settings` come from the window's thread. A
// stop closes the session at once (the running flag false, the callbacks turned away) and hands
// its slow part (stopping the services, the closing report, the budget window) to the session
// thread; a start that comes while a stop is still under way waits behind it there. The budget
// stop and `stop_later` run on the session thread too. The session-ready step and the services'
// reports run on the services' threads. The slots are atomic, so that a hot path (the microphone
// every 40 ms) reads them without the lock. The lifecycle lock is held for a start and for a
// stop's first part, so that neither overtakes the other; the runner's lock is never held while a
// service starts or stops, nor while the settings file is written.

#include "audio/audio_settings.h"
#include "audio/microphone_gate.h"
#include "audio/session_audio.h"
#include "controller/budget_guard.h"
#include "controller/session_client.h"
#include "controller/session_gate.h"
#include "controller/session_services.h"
#include "controller/session_thread.h"
#include "controller/stack_session.h"
#include "logging/app_logger.h"
#include "session/budget_settings.h"
#include "session/budget_tracker.h"

#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brivane {

// The shared services of a session; the client is the stack's own.
struct SessionServiceFactories {
    MicrophoneFactory make_microphone;
    AudioRouterFactory make_audio_router;
    ScreenCaptureFactory make_screen_capture;
};

// The texts one stack shows for the shared steps. "…_prefix" texts are followed by the details.
struct SessionTexts {
    std::string key_missing_log;
    std::string key_missing_status;
    std::string save_failed_log_prefix; // followed by the error's own text
    std::string save_failed_status;
    std::string budget_reached_at_start_log;
    std::string budget_reached_at_start_status;
    std::string budget_warning_log_prefix; // followed by "$used / $limit"
    std::string budget_stop_log_prefix; // followed by "$used / $limit"
    std::string stopping_status;
    std::string stopped_status;
    std::string stopped_log;
    std::string session_thread; // the session thread's name
    // The session's steps.
    std::string starting_log;
    std::string connecting_status;
    std::string microphone_started_log;
    std::string microphone_failed_prefix; // followed by the device's own error text
    std::string text_mode_log; // a session started without a microphone is ready
    std::string ready_status;
    std::string ready_log;
};

// The part of a stack's settings the session's life acts on.
struct SessionSettings {
    AudioSettings audio;
    BudgetSettings budget;
    bool capture_enabled = false;
};

// Writes a stack's whole settings record to its file and makes it the stack's own; throws a
// std::exception, and keeps the record it had, when the file cannot be written. Runs with no lock
// of the runner held.
using SettingsAdoption = std::function<void()>;

class SessionRunner {
public:
    // `stack` and `texts` must outlive the runner. `root` holds the log, the budget ledger and the capture's state.
    // `microphone_rate_hz` is the rate of the stack's microphone, for the echo canceller, which
    // the session has only where it is available.
    SessionRunner(StackSession& stack, const SessionTexts& texts, const std::filesystem::path& root,
        SessionServiceFactories services, int microphone_rate_hz, const SessionSettings& settings,
        EchoCancellerAvailability echo_canceller = BUILT_ECHO_CANCELLER);
    // The owner calls `close` first, while its own members still live.
    ~SessionRunner();

    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    // -- Start and stop --

    // Starts a session with the stack's new settings; behind a stop still under way, on the
    // session thread.
    void start(const SessionSettings& settings, SettingsAdoption adopt);
    // Closes the running session at once and lets go of its services on the session thread.
    void stop();
    // Stops the given session on the session thread, and nothing when another one runs by then.
    // For a service's thread that the stop would wait for.
    void stop_later(std::uint64_t session);
    // Stops the session, waits for the session thread's work and ends it; from the owner's
    // destructor. Nothing of the stack is called after it returns.
    void close();

    // -- State, safe from any thread --

    [[nodiscard]] bool is_running() const { return m_running; }
    // A stop's slow part or a start behind it is still under way on the session thread.
    [[nodiscard]] bool is_stopping() const { return m_thread.busy(); }
    // Running and not blocked by the budget.
    [[nodiscard]] bool api_calls_allowed() const { return m_running && !m_budget.blocked(); }
    [[nodiscard]] std::uint64_t session_number() const;
    [[nodiscard]] SessionSettings settings() const;
    [[nodiscard]] MicrophoneGate& microphone_gate() { return m_audio.microphone_gate(); }

    // The running session's services; empty outside a session.
    [[nodiscard]] std::shared_ptr<SessionClient> client() const { return m_client.load(); }
    [[nodiscard]] std::shared_ptr<SessionScreenCapture> capture() const { return m_capture.load(); }
    // The voice audio: the reply's playback, the microphone and the echo canceller.
    [[nodiscard]] SessionAudio& audio() { return m_audio; }
    [[nodiscard]] const SessionAudio& audio() const { return m_audio; }

    void log(const std::string& message, const std::string& level = "info");

    // -- The client's reports --

    // The remote session is ready (once per connection, again after every reconnect): the audio
    // path restarts, the microphone and the capture worker join.
    void session_ready(std::uint64_t session);
    // A client's connection report, shown only while its session runs.
    void client_status(std::uint64_t session, const std::string& message, SessionState state);
    // A service's error, logged and shown only while its session runs.
    void service_error(std::uint64_t session, const SessionError& error);

    // A callback for one of the session's services: `callback` runs only while the session is
    // open. The wrapper keeps the gate alive by itself, so a service thread that outlives the
    // controller (a client thread past its stop bound) is turned away without touching it.
    template <typename Callback> auto session_callback(std::uint64_t session, Callback callback) const
    {
        return [gate = m_gate, session, callback = std::move(callback)](auto&&... arguments) {
            (void)gate->pass(session, [&] { callback(std::forward<decltype(arguments)>(arguments)...); });
        };
    }

    // -- Setters from the window --

    void set_microphone_enabled(bool enabled);
    void set_ai_audio_enabled(bool enabled);
    void set_echo_cancellation_enabled(bool enabled);
    void set_output_volume(AudioOutput output, double volume);
    void update_settings(const SessionSettings& settings, const SettingsAdoption& adopt);

    // -- Budget --

    // Charges the estimate so far and acts on the result: the warning once and the stop once per
    // session, for an enabled budget.
    BudgetSnapshot refresh_budget(double cost_usd, bool persist);
    // The budget keys of the statistics at the cost `read_cost` returns. It runs under the lock,
    // together with the reading of the running flag: a start resets the counters and sets the
    // flag under it, so a stop's closing statistics never charge its cost to the next session.
    void add_budget_statistics(QVariantMap& stats, const std::function<double()>& read_cost);

private:
    // What a stop takes from the session for its slow part.
    struct Ending {
        bool budget_stop = false;
        std::shared_ptr<SessionScreenCapture> capture;
        std::shared_ptr<SessionClient> client;
    };

    void _start(const SessionSettings& settings, const SettingsAdoption& adopt);
    // The first part of a stop; the rest follows on the session thread.
    void _stop(std::optional<std::uint64_t> only_session);
    void _finish_stop(Ending ending);

    [[nodiscard]] bool _adopt_settings(const SettingsAdoption& adopt);
    [[nodiscard]] bool _open_budget(const BudgetSettings& budget);
    void _status(const std::string& message, SessionState state, ReportKind kind = ReportKind::plain);
    void _report_error(const SessionError& error);
    void _handle_budget_snapshot(const BudgetSnapshot& snapshot, std::optional<std::uint64_t> session_number);
    // Logs a lost ledger's notice once (the window shows it for as long as it holds).
    void _log_ledger_notice(const BudgetSnapshot& snapshot);
    // Clears the guard's stop request and block.
    void _end_budget_session();

    // What the session's voice audio reports, through the session's gate.
    [[nodiscard]] SessionAudioReports _audio_reports(std::uint64_t session);
    // The outputs and, when the session has one, the microphone for a new connection; false when
    // the session ended meanwhile.
    template <typename StillCurrent>
    [[nodiscard]] bool _start_audio(std::uint64_t session, const SessionSettings& settings, bool uses_microphone,
        const StillCurrent& still_current);

    template <typename StillCurrent> void _start_capture(std::uint64_t session, const StillCurrent& still_current);
    [[nodiscard]] TextCallback _error_callback(std::uint64_t session);

    StackSession& m_stack;
    const SessionTexts& m_texts;
    const SessionServiceFactories m_services;
    // Read by the microphone callbacks, so it outlives the slots.
    SessionAudio m_audio;

    std::recursive_mutex m_lifecycle_lock;
    mutable std::mutex m_lock;
    SessionSettings m_settings;
    std::atomic<bool> m_running = false;
    std::atomic<bool> m_closing = false; // the owner is going away: no session starts any more
    std::uint64_t m_session_number = 0;
    bool m_session_uses_microphone = true;
    // Swapped under the lock; read once into a local without it.
    std::atomic<std::shared_ptr<SessionClient>> m_client;
    std::atomic<std::shared_ptr<SessionScreenCapture>> m_capture;

    // The budget flags belong to m_lock.
    BudgetGuard m_budget;
    BudgetTracker m_budget_tracker;
    const std::filesystem::path m_root; // the stack's folder: capture backends keep their state there
    std::string m_logged_ledger_notice;
    AppLogger m_logger;
    const std::shared_ptr<SessionGate> m_gate = std::make_shared<SessionGate>();
    // Last, so that it ends first.
    SessionThread m_thread;
};

// Binds the callbacks every client has to the runner and the stack's conversation: status, error,
// ready, the reply's audio, the two transcripts and the turns. Everything a client of an ended
// session still reports is dropped.
template <typename Callbacks>
void bind_session_callbacks(
    Callbacks& callbacks, SessionRunner& runner, std::uint64_t session, ConversationEvents& events)
{
    SessionRunner* const r = &runner;
    ConversationEvents* const e = &events;
    callbacks.on_status = runner.session_callback(session,
        [r, session](const std::string& message, SessionState state) { r->client_status(session, message, state); });
    callbacks.on_error = runner.session_callback(
        session, [r, session](const SessionError& error) { r->service_error(session, error); });
    callbacks.on_session_ready = runner.session_callback(session, [r, session]() { r->session_ready(session); });
    callbacks.on_audio = runner.session_callback(session, [e](const std::string& pcm) { e->ai_audio(pcm); });
    callbacks.on_user_speech_started = runner.session_callback(session, [e]() { e->user_speech_started(); });
    callbacks.on_user_transcript
        = runner.session_callback(session, [e](const std::string& text) { e->user_transcript(text); });
    callbacks.on_assistant_transcript = runner.session_callback(
        session, [e](const std::string& text, bool proactive) { e->assistant_transcript(text, proactive); });
    callbacks.on_assistant_transcript_delta
        = runner.session_callback(session, [e](const std::string& text) { e->assistant_transcript_delta(text); });
    callbacks.on_response_started
        = runner.session_callback(session, [e](bool proactive) { e->response_started(proactive); });
    callbacks.on_response_done = runner.session_callback(session, [e](const Json& usage) { e->response_done(usage); });
}

} // namespace brivane
