#include "controller/session_runner.h"

#include "common/heap_memory.h"
#include "controller/session_statistics.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace brivane {

SessionRunner::SessionRunner(StackSession& stack, const SessionTexts& texts, const std::filesystem::path& root,
    SessionServiceFactories services, int microphone_rate_hz, const SessionSettings& settings,
    EchoCancellerAvailability echo_canceller)
    : m_stack(stack)
    , m_texts(texts)
    , m_services(std::move(services))
    , m_audio(m_services.make_microphone, m_services.make_audio_router, microphone_rate_hz, echo_canceller)
    , m_settings(settings)
    , m_budget_tracker(root)
    , m_root(root)
    , m_logger(root, [this](const std::string& line, const std::string& level) { m_stack.report_log(line, level); })
    , m_thread(texts.session_thread)
{
}

SessionRunner::~SessionRunner() = default;

// ---------------------------------------------------------------------------------------------
// Start and stop

void SessionRunner::start(const SessionSettings& settings, SettingsAdoption adopt)
{
    std::lock_guard lifecycle(m_lifecycle_lock);
    if (m_running) {
        return;
    }
    if (m_thread.busy() && !m_thread.is_current()) {
        // The previous session is still ending: this one begins once it has.
        m_thread.post([this, settings, adopt = std::move(adopt)] {
            std::lock_guard later(m_lifecycle_lock);
            _start(settings, adopt);
        });
        return;
    }
    _start(settings, adopt);
}

void SessionRunner::_start(const SessionSettings& settings, const SettingsAdoption& adopt)
{
    if (m_running || m_closing) {
        return; // a start that waited behind a stop never outlives the owner's close
    }
    // Nothing else starts a session while the lifecycle lock is held, so the key is checked and
    // the file written outside the lock, which the services' threads wait on.
    const std::string key = m_stack.api_key();
    if (key.empty()) {
        log(m_texts.key_missing_log, "error");
        _status(m_texts.key_missing_status, SessionState::error, ReportKind::refused);
        return;
    }
    if (!_adopt_settings(adopt)) {
        return;
    }

    std::shared_ptr<SessionClient> client;
    {
        std::lock_guard lock(m_lock);
        m_settings = settings;
        if (!_open_budget(settings.budget)) {
            return;
        }
        // The input mode is the session's: the switch turns a session's microphone on and off,
        // but a session started without one stays so until it is started again.
        m_session_uses_microphone = m_stack.uses_microphone();
        m_stack.session_begins();
        m_running = true;
        const std::uint64_t session = m_session_number;
        m_gate->open(session);

        m_audio.open(_audio_reports(session));
        client = m_stack.make_client(key, session);
        m_client.store(client);
    }
    log(m_texts.starting_log);
    _status(m_texts.connecting_status, SessionState::connecting);
    client->start();
}

bool SessionRunner::_adopt_settings(const SettingsAdoption& adopt)
{
    try {
        adopt();
    } catch (const std::exception& error) {
        log(m_texts.save_failed_log_prefix + error.what(), "error");
        _status(m_texts.save_failed_status, SessionState::error, ReportKind::refused);
        return false;
    }
    return true;
}

bool SessionRunner::_open_budget(const BudgetSettings& budget)
{
    m_budget.reset();
    ++m_session_number;
    const BudgetSnapshot opened = m_budget_tracker.begin(budget);
    if (!opened.ledger_notice.empty() && opened.ledger_notice != m_logged_ledger_notice) {
        m_logged_ledger_notice = opened.ledger_notice;
        log(opened.ledger_notice, "warning");
    }
    if (!opened.reached) {
        return true;
    }
    m_budget.block();
    m_budget_tracker.finish(0.0);
    log(m_texts.budget_reached_at_start_log, "warning");
    _status(m_texts.budget_reached_at_start_status, SessionState::budget);
    return false;
}

void SessionRunner::stop()
{
    _stop(std::nullopt);
}

void SessionRunner::stop_later(std::uint64_t session)
{
    m_thread.post([this, session] { _stop(session); });
}

void SessionRunner::close()
{
    m_closing = true;
    stop();
    m_thread.wait_idle();
}

void SessionRunner::_stop(std::optional<std::uint64_t> only_session)
{
    std::lock_guard lifecycle(m_lifecycle_lock);
    Ending ending;
    {
        std::lock_guard lock(m_lock);
        if (only_session && (*only_session != m_session_number || !m_running)) {
            return; // that session has ended already
        }
        // Nothing of a session is left to close; a stop already under way stops what it took.
        if (!m_running && !m_client.load() && !m_audio.is_open() && !m_capture.load()) {
            m_budget.end_session();
            return;
        }
        ending.budget_stop = m_budget.stop_requested();
        m_running = false;
        // From here on nothing the ended session's services report reaches the window.
        m_gate->close();
        ending.capture = m_capture.exchange(nullptr);
        ending.client = m_client.exchange(nullptr);
        m_audio.close();
    }
    _status(m_texts.stopping_status, SessionState::stopping);
    m_stack.session_closing();
    if (m_thread.is_current()) {
        _finish_stop(std::move(ending));
    } else {
        // Posted under the lifecycle lock, so that a start coming next sees it and waits behind it.
        m_thread.post([this, ending = std::move(ending)]() mutable { _finish_stop(std::move(ending)); });
    }
}

void SessionRunner::_finish_stop(Ending ending)
{
    // The screen and the microphone first, so that nothing more is sent; the voice last.
    if (ending.capture) {
        ending.capture->stop();
    }
    m_audio.stop_microphone();
    if (ending.client) {
        m_stack.session_ending(*ending.client, ending.budget_stop || m_budget.blocked());
        ending.client->stop();
    }
    m_audio.stop_outputs();
    // A callback still inside (a session-ready step waiting for a slow device, say) ends before
    // the services are let go, so that no client is released on its own thread.
    m_gate->drain();

    const BudgetSnapshot final_snapshot = m_budget_tracker.finish(m_stack.cost_usd());
    m_stack.report_input_level(0.0);
    if (ending.budget_stop || final_snapshot.reached) {
        _status("料金の上限に達しました", SessionState::budget);
    } else {
        _status(m_texts.stopped_status, SessionState::disconnected, ReportKind::stopped);
    }
    log(m_texts.stopped_log);
    m_stack.session_stopped();
    _end_budget_session();

    // The services are let go now, and the memory they held is handed back to the system.
    ending = {};
    release_free_heap();
}

void SessionRunner::_end_budget_session()
{
    std::lock_guard lock(m_lock);
    m_budget.end_session();
}

// ---------------------------------------------------------------------------------------------
// The remote session is ready

void SessionRunner::session_ready(std::uint64_t session)
{
    std::shared_ptr<SessionClient> client;
    SessionSettings settings;
    bool uses_microphone = false;
    {
        std::lock_guard lock(m_lock);
        client = m_client.load();
        if (!m_running || !client || !m_gate->is_open_for(session)) {
            return;
        }
        settings = m_settings;
        uses_microphone = m_session_uses_microphone;
    }
    // Whether the session still runs with the client this call came for: a stop or a new start
    // may come in while the services start outside the lock. Called with the lock held.
    const auto still_current
        = [this, &client, session] { return m_running && m_client.load() == client && m_gate->is_open_for(session); };

    if (!_start_audio(session, settings, uses_microphone, still_current)) {
        return;
    }
    if (settings.capture_enabled) {
        _start_capture(session, still_current);
    }

    {
        std::lock_guard lock(m_lock);
        if (!still_current()) {
            return;
        }
    }
    // A stop that came after the check above must not be followed by the live status.
    if (!m_gate->pass(session, [this] { _status(m_texts.ready_status, SessionState::connected); })) {
        return;
    }
    log(m_texts.ready_log);
    m_stack.session_ready();
}

template <typename StillCurrent>
void SessionRunner::_start_capture(std::uint64_t session, const StillCurrent& still_current)
{
    const auto existing = m_capture.load();
    if (existing && existing->is_running()) {
        return;
    }
    ScreenCaptureOptions options = m_stack.capture_options();
    options.state_folder = m_root;
    auto worker = m_services.make_screen_capture(options,
        ScreenCaptureCallbacks {
            session_callback(session, [this](const CaptureFrame& frame) { m_stack.screen_frame(frame); }),
            session_callback(session, [this](const std::string& message) { log(message); }),
            _error_callback(session),
            session_callback(session, [this](CaptureTargetState state) { m_stack.report_capture_target(state); }),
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

// ---------------------------------------------------------------------------------------------
// The session's audio

SessionAudioReports SessionRunner::_audio_reports(std::uint64_t session)
{
    return {
        session_callback(session, [this](const std::string& pcm) { m_stack.microphone_audio(pcm); }),
        session_callback(session, [this](double level) { m_stack.report_input_level(level); }),
        session_callback(session, [this](double level) { m_stack.report_output_level(level); }),
        _error_callback(session),
    };
}

template <typename StillCurrent>
bool SessionRunner::_start_audio(
    std::uint64_t session, const SessionSettings& settings, bool uses_microphone, const StillCurrent& still_current)
{
    const auto session_goes_on = [this, &still_current] {
        std::lock_guard lock(m_lock);
        return still_current();
    };
    // A restart closes the outputs of the previous connection first; a stop while a device
    // starts stops that device, and the session's steps end here.
    if (!m_audio.start_outputs(settings.audio) || !session_goes_on()) {
        return false;
    }
    if (uses_microphone) {
        std::string error_text;
        const MicrophoneStart started = m_audio.start_microphone(settings.audio, error_text);
        if (started == MicrophoneStart::started) {
            log(m_texts.microphone_started_log);
        } else if (started == MicrophoneStart::failed) {
            // The session goes on without it.
            service_error(session, { ReportKind::plain, m_texts.microphone_failed_prefix + error_text });
        }
    } else {
        m_audio.stop_microphone();
        log(m_texts.text_mode_log);
    }
    return session_goes_on();
}

TextCallback SessionRunner::_error_callback(std::uint64_t session)
{
    return session_callback(session, [this, session](const std::string& message) {
        service_error(session, { ReportKind::plain, message });
    });
}

// ---------------------------------------------------------------------------------------------
// Reports

void SessionRunner::log(const std::string& message, const std::string& level)
{
    m_logger.write(message, level);
}

void SessionRunner::_status(const std::string& message, SessionState state, ReportKind kind)
{
    m_stack.report_status(message, state, kind);
}

void SessionRunner::_report_error(const SessionError& error)
{
    log(error.text, "error");
    _status(error.text, SessionState::error, error.kind);
}

void SessionRunner::client_status(std::uint64_t session, const std::string& message, SessionState state)
{
    (void)m_gate->pass(session, [&] {
        _status(message, state);
        switch (state) {
        case SessionState::error:
            log(message, "error");
            break;
        case SessionState::retrying:
        case SessionState::connected:
        case SessionState::disconnected:
            log(message, "info");
            break;
        case SessionState::connecting:
        case SessionState::stopping:
        case SessionState::budget:
            break;
        }
    });
}

void SessionRunner::service_error(std::uint64_t session, const SessionError& error)
{
    if (m_gate->pass(session, [&] { _report_error(error); })) {
        m_stack.error_reported(error);
    }
}

// ---------------------------------------------------------------------------------------------
// Setters and settings

std::uint64_t SessionRunner::session_number() const
{
    std::lock_guard lock(m_lock);
    return m_session_number;
}

SessionSettings SessionRunner::settings() const
{
    std::lock_guard lock(m_lock);
    return m_settings;
}

void SessionRunner::set_microphone_enabled(bool enabled)
{
    {
        std::lock_guard lock(m_lock);
        m_settings.audio.microphone_enabled = enabled;
    }
    m_audio.set_microphone_enabled(enabled);
}

void SessionRunner::set_ai_audio_enabled(bool enabled)
{
    {
        std::lock_guard lock(m_lock);
        m_settings.audio.ai_audio_enabled = enabled;
    }
    m_audio.set_reply_audio_enabled(enabled);
}

void SessionRunner::set_echo_cancellation_enabled(bool enabled)
{
    {
        std::lock_guard lock(m_lock);
        m_settings.audio.echo_cancellation = enabled;
    }
    m_audio.set_echo_cancellation(enabled);
}

void SessionRunner::set_output_volume(AudioOutput output, double volume)
{
    m_audio.set_volume(output, volume);
}

void SessionRunner::update_settings(const SessionSettings& settings, const SettingsAdoption& adopt)
{
    // The file is written outside the lock, so that the capture and network threads never wait
    // for it.
    if (!_adopt_settings(adopt)) {
        return;
    }
    std::lock_guard lock(m_lock);
    m_settings = settings;
}

// ---------------------------------------------------------------------------------------------
// Budget

BudgetSnapshot SessionRunner::refresh_budget(double cost_usd, bool persist)
{
    const BudgetSnapshot snapshot = m_budget_tracker.update_session_cost(cost_usd, persist);
    _handle_budget_snapshot(snapshot, std::nullopt);
    return snapshot;
}

void SessionRunner::_handle_budget_snapshot(const BudgetSnapshot& snapshot, std::optional<std::uint64_t> session_number)
{
    if (!snapshot.enabled) {
        return;
    }
    BudgetGuard::Actions actions;
    std::uint64_t session = 0;
    {
        std::lock_guard lock(m_lock);
        const bool same_session = !session_number || *session_number == m_session_number;
        actions = m_budget.check(m_running && same_session, snapshot);
        session = m_session_number;
    }
    if (actions.warn) {
        log(m_texts.budget_warning_log_prefix + format_budget_amounts(snapshot), "warning");
    }
    if (actions.stop) {
        log(m_texts.budget_stop_log_prefix + format_budget_amounts(snapshot), "warning");
        // The check may run on the client's reader thread, which the stop waits for. The stop is
        // for this session only: by the time it runs, the player may have stopped it and started
        // another one.
        stop_later(session);
    }
}

void SessionRunner::add_budget_statistics(QVariantMap& stats, const std::function<double()>& read_cost)
{
    bool running = false;
    std::uint64_t session_number = 0;
    BudgetSettings budget;
    double cost = 0.0;
    {
        std::lock_guard lock(m_lock);
        running = m_running;
        session_number = m_session_number;
        budget = m_settings.budget;
        cost = read_cost();
    }
    const BudgetSnapshot snapshot
        = running ? m_budget_tracker.update_session_cost(cost, false) : m_budget_tracker.snapshot(budget);
    _log_ledger_notice(snapshot);
    // An idle snapshot never acts on the guard; a running one only for its own session.
    if (running) {
        _handle_budget_snapshot(snapshot, session_number);
    }
    brivane::add_budget_statistics(stats, snapshot);
}

void SessionRunner::_log_ledger_notice(const BudgetSnapshot& snapshot)
{
    {
        std::lock_guard lock(m_lock);
        if (snapshot.ledger_notice.empty() || snapshot.ledger_notice == m_logged_ledger_notice) {
            return;
        }
        m_logged_ledger_notice = snapshot.ledger_notice;
    }
    log(snapshot.ledger_notice, "warning");
}

} // namespace brivane
