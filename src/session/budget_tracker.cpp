#include "session/budget_tracker.h"

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "common/settings_files.h"

#include <QDate>
#include <QUuid>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

namespace brivane {

namespace {

constexpr double HUGE_USD = std::numeric_limits<double>::max();

int hours_of(const BudgetSettings& settings)
{
    return std::max(1, settings.period_hours);
}

// A stored amount as a non-negative real; anything that is not a number counts as 0.0.
double stored_usd(const Json& value)
{
    const double usd = _as_float(value, 0.0, 0.0, HUGE_USD);
    return std::isfinite(usd) ? usd : 0.0;
}

// A reported estimate: negative or non-finite values count as 0.0 (an infinite total could not
// even be written to the ledger).
double reported_usd(double usd)
{
    return std::isfinite(usd) && usd > 0.0 ? usd : 0.0;
}

std::optional<std::tm> local_time(double now)
{
    const double seconds = std::floor(now);
    if (!(seconds >= static_cast<double>(std::numeric_limits<std::time_t>::min())
            && seconds <= static_cast<double>(std::numeric_limits<std::time_t>::max()))) {
        return std::nullopt;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local {};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0) {
        return std::nullopt;
    }
#else
    if (localtime_r(&t, &local) == nullptr) {
        return std::nullopt;
    }
#endif
    return local;
}

std::string random_hex32()
{
    return QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

} // namespace

BudgetTracker::BudgetTracker(const std::filesystem::path& root, WallClock clock, LedgerWriter writer)
    : m_ledger_path([&] {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(root, ec);
        return (ec ? root : absolute) / LEDGER_FILE_NAME;
    }())
    , m_clock(clock ? std::move(clock) : system_wall_clock())
    , m_writer(writer ? std::move(writer)
                      : LedgerWriter([](const std::filesystem::path& ledger, const std::filesystem::path& temp,
                                         const std::string& text) { write_file_atomically(ledger, temp, text); }))
{
}

BudgetTracker::~BudgetTracker()
{
    _wait_for_writes();
}

std::string BudgetTracker::window_key(const std::string& period, double now)
{
    if (period == "hours") {
        return "hours";
    }
    if (period != "day" && period != "week" && period != "month") {
        return "session";
    }
    const std::optional<std::tm> local = local_time(now);
    if (!local) {
        // No calendar date for this clock value; a key no stored window can hold.
        return "invalid";
    }
    const int year = local->tm_year + 1900;
    const int month = local->tm_mon + 1;
    char key[32];
    if (period == "day") {
        std::snprintf(key, sizeof key, "%04d-%02d-%02d", year, month, local->tm_mday);
    } else if (period == "month") {
        std::snprintf(key, sizeof key, "%04d-%02d", year, month);
    } else {
        int week_year = 0;
        const int week = QDate(year, month, local->tm_mday).weekNumber(&week_year);
        std::snprintf(key, sizeof key, "%04d-W%02d", week_year, week);
    }
    return key;
}

bool BudgetTracker::is_current(const Json& state, const BudgetSettings& settings, double now)
{
    if (!state.is_object()) {
        return false;
    }
    const Json& period = json_field(state, "period");
    if (!period.is_string() || period.get_ref<const std::string&>() != settings.period) {
        return false;
    }
    if (settings.period == "session") {
        return false;
    }
    if (settings.period == "hours") {
        const int stored_hours = _as_int(json_field(state, "period_hours"), INT_MIN, INT_MIN, INT_MAX);
        if (stored_hours == INT_MIN || stored_hours != hours_of(settings)) {
            return false;
        }
        const double start = _as_float(json_field(state, "window_start"), std::nan(""),
            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
        if (std::isnan(start)) {
            return false;
        }
        return start > 0.0 && start <= now && now < start + hours_of(settings) * 3600.0;
    }
    const Json& key = json_field(state, "window_key");
    return key.is_string() && key.get_ref<const std::string&>() == window_key(settings.period, now);
}

bool BudgetTracker::active() const
{
    std::lock_guard lock(m_mutex);
    return m_active;
}

std::string BudgetTracker::session_id() const
{
    std::lock_guard lock(m_mutex);
    return m_session_id;
}

Json BudgetTracker::_load()
{
    // A total or start time beyond the range of a double reads as infinity and is judged by its
    // own rule; the rest of the ledger stays readable.
    SettingsFileContent content = read_settings_file(m_ledger_path, "the spending of this period is counted from $0");
    m_load_notice = std::move(content.notice);
    if (!content.value.is_object()) {
        std::filesystem::path kept = m_ledger_path;
        kept += ".bad";
        std::error_code ec;
        if (m_load_notice.empty() && !std::filesystem::exists(std::filesystem::symlink_status(m_ledger_path, ec))
            && std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) {
            // No ledger, but one that could not be read was moved aside (by this run or an earlier
            // one) before any session wrote a new ledger: what it held is still unknown.
            m_load_notice = "budget_usage.json is missing and the one that could not be read was kept as "
                            "budget_usage.json.bad; the spending of this period is counted from $0";
        }
        return Json::object();
    }
    return std::move(content.value);
}

void BudgetTracker::_save()
{
    std::string text = m_state.dump(2, ' ', /*ensure_ascii=*/true) + "\n";
    std::lock_guard lock(m_write_mutex);
    m_unwritten = std::move(text);
    ++m_saved_count;
}

void BudgetTracker::_write_saved(bool wait)
{
    std::unique_lock lock(m_write_mutex);
    const std::uint64_t wanted = m_saved_count;
    if (m_writing) {
        // The thread that writes now takes the newest text after its own.
        if (wait) {
            m_written.wait(lock, [&] { return m_written_count >= wanted || !m_writing; });
            if (m_written_count >= wanted || !m_unwritten) {
                return;
            }
        } else {
            return;
        }
    }
    m_writing = true;
    while (m_unwritten) {
        const std::string text = std::move(*m_unwritten);
        m_unwritten.reset();
        const std::uint64_t count = m_saved_count;
        lock.unlock();
        const std::filesystem::path temp_path
            = m_ledger_path.parent_path() / ("." + m_ledger_path.filename().string() + "." + random_hex32() + ".tmp");
        try {
            m_writer(m_ledger_path, temp_path, text);
        } catch (...) {
            // The ledger stays as it was; the state in memory is written again at the next save.
            std::error_code ec;
            std::filesystem::remove(temp_path, ec);
        }
        lock.lock();
        m_written_count = count;
    }
    m_writing = false;
    m_written.notify_all();
}

void BudgetTracker::_wait_for_writes()
{
    _write_saved(true);
}

Json BudgetTracker::_new_window(double now, const std::string& active_session_id) const
{
    Json state = Json::object();
    state["period"] = m_settings.period;
    state["period_hours"] = hours_of(m_settings);
    state["window_key"] = window_key(m_settings.period, now);
    state["window_start"] = now;
    state["total_usd"] = 0.0;
    state["active_session_id"] = active_session_id;
    state["session_cost_usd"] = 0.0;
    return state;
}

BudgetSnapshot BudgetTracker::_snapshot_of(double used_usd, const BudgetSettings& settings, const Json& state) const
{
    BudgetSnapshot snapshot;
    if (const Json& notice = json_field(state, LEDGER_NOTICE_FIELD); notice.is_string()) {
        snapshot.ledger_notice = notice.get<std::string>();
    }
    snapshot.enabled = settings.enabled;
    snapshot.period = settings.period;
    snapshot.period_hours = hours_of(settings);
    snapshot.used_usd = std::max(0.0, used_usd);
    snapshot.limit_usd = std::isfinite(settings.limit_usd) ? std::max(0.01, settings.limit_usd) : 0.01;
    snapshot.warning = snapshot.enabled && snapshot.used_usd >= WARNING_RATIO * snapshot.limit_usd;
    snapshot.reached = snapshot.enabled && snapshot.used_usd >= snapshot.limit_usd;
    return snapshot;
}

BudgetSnapshot BudgetTracker::_idle_snapshot(const BudgetSettings& settings)
{
    const Json stored = m_state_is_ledger ? m_state : _load();
    if (!m_state_is_ledger && !m_load_notice.empty()) {
        BudgetSnapshot unread = _snapshot_of(0.0, settings, Json::object());
        unread.ledger_notice = m_load_notice;
        return unread;
    }
    bool shown = false;
    if (settings.period == "session") {
        // Between sessions the last session's total is shown.
        const Json& period = json_field(stored, "period");
        shown = period.is_string() && period.get_ref<const std::string&>() == "session";
    } else {
        shown = is_current(stored, settings, m_clock());
    }
    return shown ? _snapshot_of(stored_usd(json_field(stored, "total_usd")), settings, stored)
                 : _snapshot_of(0.0, settings, Json::object());
}

BudgetSnapshot BudgetTracker::begin(const BudgetSettings& settings)
{
    // The ledger read below must see every state saved before.
    _wait_for_writes();
    std::unique_lock lock(m_mutex);
    const double now = m_clock();
    m_settings = settings;
    m_state = _load();
    if (settings.period == "session" || !is_current(m_state, settings, now)) {
        m_state = _new_window(now, "");
    }
    if (!m_load_notice.empty()) {
        // Counted from $0 because the ledger was lost: this window says so while it lasts.
        m_state[LEDGER_NOTICE_FIELD] = m_load_notice;
    }
    m_session_id = random_hex32();
    m_last_session_cost_usd = 0.0;
    // An identifier left behind by a session that never finished is simply replaced.
    m_state["active_session_id"] = m_session_id;
    m_state["session_cost_usd"] = 0.0;
    m_active = true;
    m_state_is_ledger = true;
    _save();
    const BudgetSnapshot result = _snapshot_of(stored_usd(json_field(m_state, "total_usd")), m_settings, m_state);
    lock.unlock();
    _write_saved(true);
    return result;
}

BudgetSnapshot BudgetTracker::update_session_cost(double session_cost_usd, bool persist)
{
    std::unique_lock lock(m_mutex);
    if (!m_active) {
        return _idle_snapshot(m_settings);
    }
    const double now = m_clock();
    if (!is_current(m_state, m_settings, now)) {
        // The new window is charged the session's whole estimate so far.
        m_state = _new_window(now, m_session_id);
        m_last_session_cost_usd = 0.0;
    }
    const double estimate = reported_usd(session_cost_usd);
    const double new_part = std::max(0.0, estimate - m_last_session_cost_usd);
    const double total = stored_usd(json_field(m_state, "total_usd")) + new_part;
    m_state["total_usd"] = total;
    m_state["session_cost_usd"] = estimate;
    m_last_session_cost_usd = estimate;
    const BudgetSnapshot result = _snapshot_of(total, m_settings, m_state);
    if (persist) {
        _save();
        lock.unlock();
        _write_saved(false);
    }
    return result;
}

BudgetSnapshot BudgetTracker::finish(double session_cost_usd)
{
    std::unique_lock lock(m_mutex);
    if (!m_active) {
        return _idle_snapshot(m_settings);
    }
    // The final charge and the closed session are written as one state.
    const BudgetSnapshot result = update_session_cost(session_cost_usd, false);
    m_active = false;
    m_state["active_session_id"] = "";
    _save();
    lock.unlock();
    _write_saved(true);
    return result;
}

BudgetSnapshot BudgetTracker::snapshot(const std::optional<BudgetSettings>& settings)
{
    std::lock_guard lock(m_mutex);
    if (m_active || !settings) {
        return _snapshot_of(stored_usd(json_field(m_state, "total_usd")), m_settings, m_state);
    }
    return _idle_snapshot(*settings);
}

} // namespace brivane
