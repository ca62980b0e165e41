#pragma once
// A local estimate of what the API use has cost within a budget window (one session, a number of
// hours, a calendar day, an ISO week or a calendar month), kept in a small JSON ledger so that
// the total survives restarts within the window. The controller reports its running estimate of
// the session's cost again and again; the tracker adds only the part that is new.
//
// Life cycle: idle after construction; begin opens a session, any number of update_session_cost
// calls follow, finish closes it. Callers come from the GUI, network, capture and stopping
// threads; one re-entrant lock serialises every operation, ledger reads and writes included.

#include "common/clock.h"
#include "common/converters.h"
#include "session/budget_snapshot.h"

#include <concepts>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace brivane {

// The four budget settings the tracker reads; either stack's budget settings record converts to
// it (see BudgetSettingsRecord below).
struct BudgetWindowSettings {
    bool enabled = true;
    std::string period = "session"; // "session", "hours", "day", "week" or "month"
    int period_hours = 1;
    double limit_usd = 0.5;
};

template <typename T>
concept BudgetSettingsRecord = requires(const T& settings)
{
    {
        settings.enabled
        } -> std::convertible_to<bool>;
    {
        settings.period
        } -> std::convertible_to<std::string>;
    {
        settings.period_hours
        } -> std::convertible_to<int>;
    {
        settings.limit_usd
        } -> std::convertible_to<double>;
};

template <BudgetSettingsRecord T> [[nodiscard]] BudgetWindowSettings budget_window_settings(const T& settings)
{
    return { settings.enabled, settings.period, settings.period_hours, settings.limit_usd };
}

class BudgetTracker {
public:
    static constexpr double WARNING_RATIO = 0.8;
    static constexpr const char* LEDGER_FILE_NAME = "budget_usage.json";

    // The ledger is `root`/budget_usage.json (root made absolute). Reads nothing yet.
    explicit BudgetTracker(const std::filesystem::path& root, WallClock clock = system_wall_clock());

    // Opens a session in the window the settings select (a new window when the stored one is not
    // current, or always for the "session" period) and saves the ledger.
    BudgetSnapshot begin(const BudgetWindowSettings& settings);
    template <BudgetSettingsRecord T> BudgetSnapshot begin(const T& settings)
    {
        return begin(budget_window_settings(settings));
    }

    // Charges the part of the session's estimate that is new since the previous report. Without
    // an open session, returns the idle snapshot for the remembered settings.
    BudgetSnapshot update_session_cost(double session_cost_usd, bool persist = true);

    // Charges the final estimate and closes the session. Without an open session it changes
    // nothing, on disk or in memory, and returns the idle snapshot for the remembered settings.
    BudgetSnapshot finish(double session_cost_usd);

    // The state without changing anything: the in-memory total while a session is open or when no
    // settings are given, otherwise what the ledger holds for the given settings now.
    [[nodiscard]] BudgetSnapshot snapshot(const std::optional<BudgetWindowSettings>& settings = std::nullopt);
    template <BudgetSettingsRecord T> [[nodiscard]] BudgetSnapshot snapshot(const T& settings)
    {
        return snapshot(std::optional<BudgetWindowSettings>(budget_window_settings(settings)));
    }

    [[nodiscard]] const std::filesystem::path& ledger_path() const { return m_ledger_path; }
    [[nodiscard]] bool active() const;
    [[nodiscard]] std::string session_id() const;

    // The calendar key of the window that holds `now` for a period: "hours", YYYY-MM-DD,
    // YYYY-Www (ISO week-numbering year), YYYY-MM, or "session" for anything else. Local time.
    [[nodiscard]] static std::string window_key(const std::string& period, double now);

    // Whether a stored state is the current window for the settings at `now`.
    [[nodiscard]] static bool is_current(const Json& state, const BudgetWindowSettings& settings, double now);

private:
    Json _load() const;
    void _save() const;
    Json _new_window(double now, const std::string& active_session_id) const;
    BudgetSnapshot _snapshot_of(double used_usd, const BudgetWindowSettings& settings) const;
    BudgetSnapshot _idle_snapshot(const BudgetWindowSettings& settings) const;

    const std::filesystem::path m_ledger_path;
    const WallClock m_clock;

    mutable std::recursive_mutex m_mutex;
    BudgetWindowSettings m_settings;
    Json m_state = Json::object();
    bool m_active = false;
    std::string m_session_id;
    double m_last_session_cost_usd = 0.0;
};

} // namespace brivane
