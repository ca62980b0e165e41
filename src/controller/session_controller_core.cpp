#include "controller/session_controller_core.h"

#include "controller/session_statistics.h"

#include <utility>

namespace brivane {

SessionControllerCore::SessionControllerCore(const std::filesystem::path& root, const SessionControllerTexts& texts,
    std::recursive_mutex& lock, const std::atomic<bool>& running, SessionControllerHooks hooks)
    : m_texts(texts)
    , m_lock(lock)
    , m_running(running)
    , m_hooks(std::move(hooks))
    , m_budget_tracker(root)
    , m_logger(root,
          [this](const std::string& line, const std::string& level) {
              if (m_hooks.on_log_record) {
                  m_hooks.on_log_record(line, level);
              }
          })
    , m_budget_stopper(texts.budget_stop_thread)
{
}

SessionControllerCore::~SessionControllerCore()
{
    m_budget_stopper.join_all();
}

void SessionControllerCore::log(const std::string& message, const std::string& level)
{
    m_logger.write(message, level);
}

void SessionControllerCore::status(const std::string& message, SessionState state, ReportKind kind)
{
    if (m_hooks.on_status) {
        m_hooks.on_status(message, state, kind);
    }
}

void SessionControllerCore::report_error(const SessionError& error)
{
    log(error.text, "error");
    status(error.text, SessionState::error, error.kind);
}

void SessionControllerCore::report_client_status(const std::string& message, SessionState state)
{
    status(message, state);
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
    case SessionState::budget:
        break;
    }
}

bool SessionControllerCore::api_calls_allowed() const
{
    return m_running && !m_budget.blocked();
}

bool SessionControllerCore::check_key(const std::string& key)
{
    if (!key.empty()) {
        return true;
    }
    log(m_texts.key_missing_log, "error");
    status(m_texts.key_missing_status, SessionState::error, ReportKind::refused);
    return false;
}

void SessionControllerCore::report_save_failure(const std::string& what)
{
    log(m_texts.save_failed_log_prefix + what, "error");
    status(m_texts.save_failed_status, SessionState::error, ReportKind::refused);
}

bool SessionControllerCore::open_budget(const BudgetSettings& settings)
{
    m_budget.reset();
    ++m_session_number;
    const BudgetSnapshot opened = m_budget_tracker.begin(settings);
    log_ledger_notice(opened);
    if (!opened.reached) {
        return true;
    }
    m_budget.block();
    m_budget_tracker.finish(0.0);
    log(m_texts.budget_reached_at_start_log, "warning");
    status(m_texts.budget_reached_at_start_status, SessionState::budget);
    return false;
}

bool SessionControllerCore::finish_budget(bool budget_stop, double cost_usd)
{
    const BudgetSnapshot final_snapshot = m_budget_tracker.finish(cost_usd);
    return budget_stop || final_snapshot.reached;
}

void SessionControllerCore::report_stopped(bool at_budget_limit)
{
    if (at_budget_limit) {
        status("料金の上限に達しました", SessionState::budget);
    } else {
        status(m_texts.stopped_status, SessionState::disconnected, ReportKind::stopped);
    }
    log(m_texts.stopped_log);
}

void SessionControllerCore::end_session()
{
    std::lock_guard lock(m_lock);
    m_budget.end_session();
}

BudgetSnapshot SessionControllerCore::refresh_budget(double cost_usd, bool persist)
{
    const BudgetSnapshot snapshot = m_budget_tracker.update_session_cost(cost_usd, persist);
    handle_budget_snapshot(snapshot);
    return snapshot;
}

void SessionControllerCore::handle_budget_snapshot(const BudgetSnapshot& snapshot)
{
    handle_budget_snapshot_of(snapshot, std::nullopt);
}

void SessionControllerCore::handle_budget_snapshot_of(
    const BudgetSnapshot& snapshot, std::optional<std::uint64_t> session_number)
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
        // The check may run on the client's reader thread, which the stop waits for.
        // The stop is for this session only: by the time it runs, the user may have stopped it and
        // started another one.
        m_budget_stopper.run([this, session] {
            if (m_hooks.stop) {
                m_hooks.stop(session);
            }
        });
    }
}

void SessionControllerCore::add_budget_statistics(
    QVariantMap& stats, double cost_usd, bool running, std::uint64_t session_number, const BudgetSettings& settings)
{
    const BudgetSnapshot snapshot
        = running ? m_budget_tracker.update_session_cost(cost_usd, false) : m_budget_tracker.snapshot(settings);
    log_ledger_notice(snapshot);
    // An idle snapshot never acts on the guard; a running one only for its own session.
    if (running) {
        handle_budget_snapshot_of(snapshot, session_number);
    }
    brivane::add_budget_statistics(stats, snapshot);
}

void SessionControllerCore::log_ledger_notice(const BudgetSnapshot& snapshot)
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

void SessionControllerCore::join_background_stops()
{
    m_budget_stopper.join_all();
}

} // namespace brivane
