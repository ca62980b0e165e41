#pragma once
// The life of one session, the same for both stacks: the lock and the running flag, the settings,
// the service slots (client, voice audio, capture worker), the start, the steps once
// the remote session is ready, the stop order and the window's setters. A stack's controller owns
// one skeleton and adds what is its own (what frames and replies mean, its counters, its timers)
// through the hooks.
//
// Threads: `start`, `stop`, the setters and `update_settings` come from the GUI thread (`stop`
// also from a thread that stops on behalf of a service); the session callbacks run on the
// services' threads. The re-entrant lock guards the running flag, the settings and the slot
// swaps, and the owning controller may guard its own session state with it; it is never held
// while a service starts or stops, nor while the settings file is written. The slots are atomic,
// so that a hot path (the microphone every 40 ms) reads them without the lock. The lifecycle lock
// is held for the whole of a start and of a stop, so that neither overtakes the other.

#include "audio/session_audio.h"
#include "common/heap_memory.h"
#include "common/session_state.h"
#include "controller/session_controller_core.h"
#include "controller/session_controls.h"
#include "controller/session_services.h"

#include <QVariantMap>

#include <algorithm>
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

// The shared services of a session; the client is the stack's own (see the hooks).
struct SessionServiceFactories {
    MicrophoneFactory make_microphone;
    AudioRouterFactory make_audio_router;
    ScreenCaptureFactory make_screen_capture;
};

// What a stack adds to the shared sequences. `make_client`, `capture_options` and `cost_usd` are
// required; an absent hook does nothing. Hooks marked "locked" run with the lock held and must
// not start or stop a service.
template <typename Settings, typename Client> struct SessionSkeletonHooks {
    // The session's client, its callbacks bound to `session` (locked).
    std::function<std::shared_ptr<Client>(const std::string& key, const Settings& settings, std::uint64_t session)>
        make_client;
    std::function<ScreenCaptureOptions(const Settings& settings)> capture_options;
    // The spending so far, for the budget window a stop closes.
    std::function<double()> cost_usd;

    // New settings were taken, at a start or an update (locked).
    std::function<void(const Settings& settings)> settings_taken;
    // A new session begins within the budget: its counters, memory and timing start afresh (locked).
    std::function<void(const Settings& settings)> session_begins;
    // Whether the session gets a microphone, decided once at its start; always when absent.
    std::function<bool(const Settings& settings)> uses_microphone;
    // A stop has taken the services and closed the session, before they stop.
    std::function<void()> session_closing;
    // After a stop's closing report.
    std::function<void()> session_stopped;
    // The remote session is ready and shown as live.
    std::function<void()> session_ready;

    // Reports of the running session's services.
    std::function<void(const std::string& pcm)> microphone_audio; // muted blocks are silent
    std::function<void(double level)> input_level; // 0..1, after the mute; 0 at a stop
    std::function<void(double level)> output_level;
    std::function<void(const CaptureFrame& frame)> screen_frame;
    // After an error of the running session was reported.
    std::function<void(const SessionError& error)> error_reported;
};

// The reports of the skeleton and its core.
struct SessionReports {
    std::function<void(const std::string& line, const std::string& level)> on_log_record;
    std::function<void(const std::string& message, SessionState state, ReportKind kind)> on_status;
};

template <typename Store, typename Settings, typename Client> class SessionSkeleton final : public SessionControls {
public:
    using Hooks = SessionSkeletonHooks<Settings, Client>;

    // `store` and `texts` must outlive the skeleton. `microphone_rate_hz` is the rate of the
    // stack's microphone, for the echo canceller, which the session has only where it is available.
    SessionSkeleton(const Store& store, const SessionControllerTexts& texts, SessionServiceFactories services,
        int microphone_rate_hz, SessionReports reports, Hooks hooks,
        EchoCancellerAvailability echo_canceller = BUILT_ECHO_CANCELLER)
        : m_store(store)
        , m_texts(texts)
        , m_services(std::move(services))
        , m_hooks(std::move(hooks))
        , m_settings(store.load())
        , m_core(store.root(), texts, m_lock, m_running,
              SessionControllerHooks {
                  std::move(reports.on_log_record),
                  std::move(reports.on_status),
                  [this](std::uint64_t session) { stop_session(session); },
              })
        , m_audio(m_services.make_microphone, m_services.make_audio_router, microphone_rate_hz, echo_canceller)
    {
    }

    // The owner stops the session and joins the background stops before its own members go.
    ~SessionSkeleton() override = default;

    SessionSkeleton(const SessionSkeleton&) = delete;
    SessionSkeleton& operator=(const SessionSkeleton&) = delete;

    [[nodiscard]] std::recursive_mutex& lock() const { return m_lock; }
    [[nodiscard]] SessionControllerCore& core() { return m_core; }
    [[nodiscard]] const SessionControllerCore& core() const { return m_core; }
    [[nodiscard]] MicrophoneGate& microphone_gate() override { return m_audio.microphone_gate(); }

    void log(const std::string& message, const std::string& level = "info") { m_core.log(message, level); }
    // Running and not blocked by the budget; without the lock.
    [[nodiscard]] bool api_calls_allowed() const { return m_core.api_calls_allowed(); }

    // The running flag, without the lock.
    [[nodiscard]] bool running() const { return m_running; }
    [[nodiscard]] bool is_running() const override
    {
        std::lock_guard lock(m_lock);
        return m_running;
    }
    [[nodiscard]] Settings settings() const
    {
        std::lock_guard lock(m_lock);
        return m_settings;
    }
    // Reads the settings under the lock without copying them all.
    template <typename Read> auto read_settings(Read read) const
    {
        std::lock_guard lock(m_lock);
        return read(std::as_const(m_settings));
    }

    // The running session's services; empty outside a session. Safe from any thread.
    [[nodiscard]] std::shared_ptr<Client> client() const { return m_client.load(); }
    [[nodiscard]] std::shared_ptr<SessionAudioRouter> router() const { return m_audio.router(); }
    [[nodiscard]] SessionAudio& audio() { return m_audio; }
    [[nodiscard]] std::shared_ptr<SessionScreenCapture> capture() const { return m_capture.load(); }

    // -----------------------------------------------------------------------------------------
    // Start and stop

    void start(const Settings& settings)
    {
        // A stop still under way (a budget or fatal stop on its own thread) ends before a new
        // session begins, so that it can only close its own session's budget window and report.
        std::lock_guard lifecycle(m_lifecycle_lock);
        if (is_running()) {
            return;
        }
        // Nothing else starts a session while the lifecycle lock is held, so the key is checked
        // and the file written outside the lock, which the services' threads wait on.
        const std::string key = m_store.api_key();
        if (!m_core.check_key(key) || !m_core.save_settings(m_store, settings)) {
            return;
        }

        std::lock_guard lock(m_lock);
        m_settings = settings;
        _call(m_hooks.settings_taken, settings);
        if (!m_core.open_budget(settings.budget)) {
            return;
        }
        // The input mode is the session's: the switch turns a session's microphone on and off,
        // but a session started without one stays so until it is started again.
        m_session_uses_microphone = !m_hooks.uses_microphone || m_hooks.uses_microphone(settings);
        _call(m_hooks.session_begins, settings);
        m_running = true;
        const std::uint64_t session = m_core.session_number();
        m_core.open_session(session);

        m_audio.open(_audio_reports(session));
        auto client = m_hooks.make_client(key, settings, session);
        m_client.store(client);

        m_core.log(m_texts.starting_log);
        m_core.status(m_texts.connecting_status, SessionState::connecting);
        client->start();
    }

    void stop() override { stop_session(std::nullopt); }

    // Stops the running session, or only the given one when it still runs.
    void stop_session(std::optional<std::uint64_t> only_session)
    {
        std::lock_guard lifecycle(m_lifecycle_lock);
        bool budget_stop = false;
        std::shared_ptr<SessionScreenCapture> capture;
        std::shared_ptr<Client> client;
        {
            std::lock_guard lock(m_lock);
            if (only_session && (*only_session != m_core.session_number() || !m_running)) {
                return; // that session has ended already
            }
            if (!m_running && !m_client.load() && !m_audio.in_use() && !m_capture.load()) {
                m_core.end_session();
                return;
            }
            budget_stop = m_core.budget_stop_requested();
            m_running = false;
            // From here on nothing the ended session's services report reaches the window.
            m_core.close_session();
            capture = m_capture.exchange(nullptr);
            client = m_client.exchange(nullptr);
            m_audio.close();
        }
        _call(m_hooks.session_closing);

        // The screen and the microphone first, so that nothing more is sent; the voice last.
        if (capture) {
            capture->stop();
        }
        m_audio.stop_microphone();
        if (client) {
            client->stop();
        }
        m_audio.stop_outputs();
        // A callback still inside (a session-ready step waiting for a slow device, say) ends
        // before the services are let go, so that no client is released on its own thread.
        m_core.drain_session();

        const bool at_budget_limit = m_core.finish_budget(budget_stop, m_hooks.cost_usd());
        _call(m_hooks.input_level, 0.0);
        m_core.report_stopped(at_budget_limit);
        _call(m_hooks.session_stopped);
        m_core.end_session();

        // The services are let go now, and the memory they held is handed back to the system.
        client.reset();
        capture.reset();
        release_free_heap();
    }

    // The remote session is ready (once per connection, again after every reconnect): the audio
    // path restarts, the microphone and the capture worker join.
    void session_ready(std::uint64_t session)
    {
        std::shared_ptr<Client> client;
        Settings settings;
        bool uses_microphone = false;
        {
            std::lock_guard lock(m_lock);
            client = m_client.load();
            if (!m_running || !client || !m_core.session_current(session)) {
                return;
            }
            settings = m_settings;
            uses_microphone = m_session_uses_microphone;
        }
        // Whether the session still runs with the client this call came for: a stop or a new
        // start may come in while the services start outside the lock. Called with the lock held.
        const auto still_current = [this, &client, session] {
            return m_running && m_client.load() == client && m_core.session_current(session);
        };

        // A stop while a device starts stops that device; the session's steps end here.
        if (!m_audio.start_outputs(settings.audio)) {
            return;
        }
        {
            std::lock_guard lock(m_lock);
            if (!still_current()) {
                return;
            }
        }
        if (uses_microphone) {
            std::string error_text;
            const MicrophoneStart started = m_audio.start_microphone(settings.audio, error_text);
            if (started == MicrophoneStart::started) {
                m_core.log(m_texts.microphone_started_log);
            } else if (started == MicrophoneStart::failed) {
                // The session goes on without it.
                service_error(session, { ReportKind::plain, m_texts.microphone_failed_prefix + error_text });
            }
        } else {
            m_audio.stop_microphone();
            m_core.log(m_texts.text_mode_log);
        }
        {
            std::lock_guard lock(m_lock);
            if (!still_current()) {
                return;
            }
        }

        if (settings.capture.enabled) {
            _start_capture(session, settings, still_current);
        }

        {
            std::lock_guard lock(m_lock);
            if (!still_current()) {
                return;
            }
        }
        // A stop that came after the check above must not be followed by the live status.
        if (!m_core.in_session(session, [this] { m_core.status(m_texts.ready_status, SessionState::connected); })) {
            return;
        }
        m_core.log(m_texts.ready_log);
        _call(m_hooks.session_ready);
    }

    // -----------------------------------------------------------------------------------------
    // Reports of a session's services

    // A client's connection report, shown only while its session runs.
    void client_status(std::uint64_t session, const std::string& message, SessionState state)
    {
        (void)m_core.in_session(session, [&] { m_core.report_client_status(message, state); });
    }

    // A service's error, logged and shown only while its session runs.
    void service_error(std::uint64_t session, const SessionError& error)
    {
        if (m_core.in_session(session, [&] { m_core.report_error(error); })) {
            _call(m_hooks.error_reported, error);
        }
    }

    // Binds the callbacks every client has and the skeleton handles: status, error, ready.
    // Everything a client of an ended session still reports is dropped.
    template <typename Callbacks> void bind_client_callbacks(Callbacks& callbacks, std::uint64_t session)
    {
        callbacks.on_status
            = m_core.session_callback(session, [this, session](const std::string& message, SessionState state) {
                  client_status(session, message, state);
              });
        callbacks.on_error = m_core.session_callback(
            session, [this, session](const SessionError& error) { service_error(session, error); });
        callbacks.on_session_ready = m_core.session_callback(session, [this, session]() { session_ready(session); });
    }

    // Binds the conversation callbacks both stacks' clients have to the controller's handlers of
    // the same names: the reply's audio, the two transcripts and the turns. The controller makes
    // its skeleton a friend for this. Everything a client of an ended session still reports is
    // dropped.
    template <typename Callbacks, typename Controller>
    void bind_conversation_callbacks(Callbacks& callbacks, std::uint64_t session, Controller& controller)
    {
        Controller* const c = &controller;
        callbacks.on_audio = m_core.session_callback(session, [c](const std::string& pcm) { c->_on_ai_audio(pcm); });
        callbacks.on_user_speech_started = m_core.session_callback(session, [c]() { c->_on_user_speech_started(); });
        callbacks.on_user_transcript
            = m_core.session_callback(session, [c](const std::string& text) { c->_on_user_transcript(text); });
        callbacks.on_assistant_transcript = m_core.session_callback(
            session, [c](const std::string& text, bool proactive) { c->_on_assistant_transcript(text, proactive); });
        callbacks.on_assistant_transcript_delta = m_core.session_callback(session,
            [c](const std::string& text) { emit c->assistant_transcript_delta(QString::fromStdString(text)); });
        callbacks.on_response_started
            = m_core.session_callback(session, [c](bool proactive) { c->_on_response_started(proactive); });
        callbacks.on_response_done
            = m_core.session_callback(session, [c](const auto& usage) { c->_on_response_done(usage); });
    }

    // -----------------------------------------------------------------------------------------
    // Setters from the window

    void set_microphone_enabled(bool enabled) override
    {
        {
            std::lock_guard lock(m_lock);
            m_settings.audio.microphone_enabled = enabled;
        }
        m_audio.set_microphone_enabled(enabled);
    }

    void set_ai_audio_enabled(bool enabled) override
    {
        {
            std::lock_guard lock(m_lock);
            m_settings.audio.ai_audio_enabled = enabled;
        }
        m_audio.set_reply_audio_enabled(enabled);
    }

    void set_echo_cancellation_enabled(bool enabled) override
    {
        {
            std::lock_guard lock(m_lock);
            m_settings.audio.echo_cancellation = enabled;
        }
        m_audio.set_echo_cancellation(enabled);
    }

    void set_output_volume(AudioOutput output, double volume) override { m_audio.set_volume(output, volume); }

    void update_settings(const Settings& settings)
    {
        // The file is written outside the lock, so that the capture and network threads never
        // wait for it.
        if (!m_core.save_settings(m_store, settings)) {
            return;
        }
        std::lock_guard lock(m_lock);
        m_settings = settings;
        _call(m_hooks.settings_taken, settings);
    }

    // -----------------------------------------------------------------------------------------
    // Statistics

    // The budget keys of the statistics at the cost `read_cost` returns. It runs under the lock,
    // together with the reading of the running flag: a start resets the counters and sets the
    // flag under it, so a stop's closing statistics never charge its cost to the next session.
    template <typename ReadCost> void add_budget_statistics(QVariantMap& stats, ReadCost read_cost)
    {
        bool running = false;
        std::uint64_t session_number = 0;
        BudgetSettings budget;
        double cost = 0.0;
        {
            std::lock_guard lock(m_lock);
            running = m_running;
            session_number = m_core.session_number();
            budget = m_settings.budget;
            cost = read_cost();
        }
        m_core.add_budget_statistics(stats, cost, running, session_number, budget);
    }

private:
    template <typename Hook, typename... Args> static void _call(const Hook& hook, Args&&... args)
    {
        if (hook) {
            hook(std::forward<Args>(args)...);
        }
    }

    [[nodiscard]] auto _error_callback(std::uint64_t session)
    {
        return m_core.session_callback(session, [this, session](const std::string& message) {
            service_error(session, { ReportKind::plain, message });
        });
    }

    // The voice audio's reports, for the session's own callbacks only.
    [[nodiscard]] SessionAudioReports _audio_reports(std::uint64_t session)
    {
        return {
            m_core.session_callback(session, [this](const std::string& pcm) { _call(m_hooks.microphone_audio, pcm); }),
            m_core.session_callback(session, [this](double level) { _call(m_hooks.input_level, level); }),
            m_core.session_callback(session, [this](double level) { _call(m_hooks.output_level, level); }),
            _error_callback(session),
        };
    }

    template <typename StillCurrent>
    void _start_capture(std::uint64_t session, const Settings& settings, const StillCurrent& still_current)
    {
        const auto existing = m_capture.load();
        if (existing && existing->is_running()) {
            return;
        }
        auto worker = m_services.make_screen_capture(m_hooks.capture_options(settings),
            ScreenCaptureCallbacks {
                m_core.session_callback(
                    session, [this](const CaptureFrame& frame) { _call(m_hooks.screen_frame, frame); }),
                m_core.session_callback(session, [this](const std::string& message) { m_core.log(message); }),
                _error_callback(session),
            });
        std::shared_ptr<SessionScreenCapture> replaced;
        bool keep = false;
        {
            std::lock_guard lock(m_lock);
            // A worker that another ready call started meanwhile stays.
            if (still_current() && m_capture.load() == existing) {
                replaced = m_capture.exchange(worker);
                keep = true;
            }
        }
        if (replaced) {
            replaced->stop();
        }
        if (!keep) {
            return;
        }
        worker->start();
        std::unique_lock lock(m_lock);
        if (m_capture.load() != worker) {
            // A stop took the worker before it started; it must not keep running.
            lock.unlock();
            worker->stop();
        }
    }

    const Store& m_store;
    const SessionControllerTexts& m_texts;
    const SessionServiceFactories m_services;
    const Hooks m_hooks;

    std::recursive_mutex m_lifecycle_lock;
    mutable std::recursive_mutex m_lock;
    Settings m_settings;
    std::atomic<bool> m_running = false;
    bool m_session_uses_microphone = true;
    // Swapped under the lock; read once into a local without it.
    std::atomic<std::shared_ptr<Client>> m_client;
    std::atomic<std::shared_ptr<SessionScreenCapture>> m_capture;

    // The log, the reports and the budget (its flags belong to m_lock).
    SessionControllerCore m_core;
    // The router, the microphone, the echo canceller, the microphone gate and the level meters.
    SessionAudio m_audio;
};

} // namespace brivane
