#pragma once
// What both session controllers share below their Qt signals: the log, the status and error
// reports, the key, settings and budget checks at start, the spending guard with its warning and
// its stop on a thread of its own, the closing report of a stop and the budget part of the
// statistics. Each controller owns one core with its own texts; cores share no state.
//
// The core uses the owning controller's re-entrant lock and running flag (given by reference, so
// they must outlive it); the budget flags belong to that lock. Reports go out through the hooks,
// on whichever thread calls.

#include "audio/audio_router.h"
#include "common/session_report.h"
#include "common/session_state.h"
#include "controller/background_stopper.h"
#include "controller/budget_guard.h"
#include "controller/session_gate.h"
#include "logging/app_logger.h"
#include "session/budget_tracker.h"

#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brivane {

// The texts one stack shows for the shared steps. "…_prefix" texts are followed by the details.
struct SessionControllerTexts {
    std::string key_missing_log;
    std::string key_missing_status;
    std::string save_failed_log_prefix; // followed by the error's own text
    std::string save_failed_status;
    std::string budget_reached_at_start_log;
    std::string budget_reached_at_start_status;
    std::string budget_warning_log_prefix; // followed by "$used / $limit"
    std::string budget_stop_log_prefix; // followed by "$used / $limit"
    std::string stopped_status;
    std::string stopped_log;
    // The budget stop's thread name.
    std::string budget_stop_thread;
    // The session's steps.
    std::string starting_log;
    std::string connecting_status;
    std::string microphone_started_log;
    std::string microphone_failed_prefix; // followed by the device's own error text
    std::string text_mode_log; // a session started without a microphone is ready
    std::string ready_status;
    std::string ready_log;
};

struct SessionControllerHooks {
    // Every log line as the window shows it.
    std::function<void(const std::string& line, const std::string& level)> on_log_record;
    std::function<void(const std::string& message, SessionState state, ReportKind kind)> on_status;
    // Stops the given session, and nothing when another one runs by then; runs on the budget
    // stop's thread.
    std::function<void(std::uint64_t session)> stop;
};

class SessionControllerCore {
public:
    SessionControllerCore(const std::filesystem::path& root, const SessionControllerTexts& texts,
        std::recursive_mutex& lock, const std::atomic<bool>& running, SessionControllerHooks hooks);
    ~SessionControllerCore();

    SessionControllerCore(const SessionControllerCore&) = delete;
    SessionControllerCore& operator=(const SessionControllerCore&) = delete;

    void log(const std::string& message, const std::string& level = "info");
    void status(const std::string& message, SessionState state, ReportKind kind = ReportKind::plain);
    // An error from a service: logged and shown.
    void report_error(const SessionError& error);
    // A client's connection report: shown, and logged for the states worth keeping.
    void report_client_status(const std::string& message, SessionState state);

    // Running and not blocked by the budget. Safe from any thread without the lock.
    [[nodiscard]] bool api_calls_allowed() const;

    // The start checks. Each reports its own failure and returns false.
    [[nodiscard]] bool check_key(const std::string& key);
    template <typename Store, typename Settings>
    [[nodiscard]] bool save_settings(const Store& store, const Settings& settings)
    {
        try {
            store.save(settings);
        } catch (const std::exception& error) {
            report_save_failure(error.what());
            return false;
        }
        return true;
    }
    // A new session for the spending guard; false (and the session left closed) when the limit
    // is already reached.
    [[nodiscard]] bool open_budget(const BudgetSettings& budget);

    // The end of a stop. `budget_stop` is the guard's stop request read when the stop began.
    // Charges the final estimate and returns whether the session ended at the budget limit.
    [[nodiscard]] bool finish_budget(bool budget_stop, double cost_usd);
    // The closing status and log line.
    void report_stopped(bool at_budget_limit);
    // Clears the guard's stop request and block, under the lock.
    void end_session();
    // The guard's stop request; with the lock held.
    [[nodiscard]] bool budget_stop_requested() const { return m_budget.stop_requested(); }
    // Counts the sessions opened so far; with the lock held. Read together with the running flag,
    // it tells whether a snapshot still belongs to the session it was taken for.
    [[nodiscard]] std::uint64_t session_number() const { return m_session_number; }

    // Charges the estimate so far and acts on the result.
    BudgetSnapshot refresh_budget(double cost_usd, bool persist);
    // The warning once and the stop once per session, for an enabled budget.
    void handle_budget_snapshot(const BudgetSnapshot& snapshot);
    // The budget keys of the statistics: the running session's total, or the stored one.
    // `running` and `session_number` are read together under the lock; the snapshot acts on the
    // guard only while that same session still runs (a stop and a new start may come in between).
    void add_budget_statistics(
        QVariantMap& stats, double cost_usd, bool running, std::uint64_t session_number, const BudgetSettings& budget);

    // Waits for budget stops still running; from the owner's destructor.
    void join_background_stops();

    // The session's callbacks. Every service of a session is given that session's number with
    // its callbacks, and each callback runs through `in_session`: what a client, microphone or
    // worker of an ended session still reports (a status, a level, a frame) is dropped, so it
    // can neither overwrite the closing report of its stop nor act on a newer session.
    // `open_session` with the lock held, once the session runs; `close_session` with the lock
    // held when the stop takes the services; `drain_session` without it, before the stop lets go
    // of the services and reports.
    void open_session(std::uint64_t session) { m_gate->open(session); }
    void close_session() { m_gate->close(); }
    void drain_session() { m_gate->drain(); }
    [[nodiscard]] bool session_current(std::uint64_t session) const { return m_gate->is_open_for(session); }
    template <typename Task> bool in_session(std::uint64_t session, Task&& task)
    {
        return m_gate->pass(session, std::forward<Task>(task));
    }
    // A callback for one of the session's services: `callback` runs only while the session is
    // open. The wrapper keeps the gate alive by itself, so a service thread that outlives the
    // controller (a client thread past its stop bound) is turned away without touching it.
    template <typename Callback> auto session_callback(std::uint64_t session, Callback callback) const
    {
        return [gate = m_gate, session, callback = std::move(callback)](auto&&... arguments) {
            (void)gate->pass(session, [&] { callback(std::forward<decltype(arguments)>(arguments)...); });
        };
    }

private:
    void report_save_failure(const std::string& what);
    void handle_budget_snapshot_of(const BudgetSnapshot& snapshot, std::optional<std::uint64_t> session_number);
    // Logs a lost ledger's notice once (the window shows it for as long as it holds).
    void log_ledger_notice(const BudgetSnapshot& snapshot);

    const SessionControllerTexts& m_texts;
    std::recursive_mutex& m_lock;
    const std::atomic<bool>& m_running;
    const SessionControllerHooks m_hooks;
    BudgetGuard m_budget;
    std::uint64_t m_session_number = 0;
    BudgetTracker m_budget_tracker;
    std::string m_logged_ledger_notice;
    AppLogger m_logger;
    BackgroundStopper m_budget_stopper;
    const std::shared_ptr<SessionGate> m_gate = std::make_shared<SessionGate>();
};

// The router's outputs from a stack's audio settings (same field names in both stacks).
template <typename AudioSettings> [[nodiscard]] AudioOutputsRequest audio_outputs_request(const AudioSettings& audio)
{
    return { audio.monitor_output_device, audio.monitor_output_enabled, audio.monitor_volume, audio.obs_output_device,
        audio.obs_output_enabled, audio.obs_volume };
}

} // namespace brivane
