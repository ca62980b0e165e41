#pragma once
// A local estimate of what the API use has cost within a budget window (one session, a number of
// hours, a calendar day, an ISO week or a calendar month), kept in a small JSON ledger so that
// the total survives restarts within the window. The controller reports its running estimate of
// the session's cost again and again; the tracker adds only the part that is new.
//
// Life cycle: idle after construction; begin opens a session, any number of update_session_cost
// calls follow, finish closes it. Callers come from the GUI, network, capture and stopping
// threads; one re-entrant lock serialises every operation and the ledger reads. The ledger is
// written after that lock is released, by the calling thread, newest state last: a charge that
// comes while another thread writes is left to that thread, so a reply or an image never waits
// for the disk, and neither does a statistics refresh. begin and finish return once their state
// is on disk.
//
// A ledger that cannot be read (damaged, not a regular file, 1 MB or larger) is never taken as
// $0 spent without a word: it is kept aside as budget_usage.json.bad (see read_settings_file),
// and every snapshot of the window counted again from $0 carries the notice, which the ledger
// keeps for as long as that window lasts, across restarts.

#include "common/clock.h"
#include "common/converters.h"
#include "session/budget_settings.h"
#include "session/budget_snapshot.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace brivane {

class BudgetTracker {
public:
    static constexpr double WARNING_RATIO = 0.8;
    static constexpr const char* LEDGER_FILE_NAME = "budget_usage.json";
    // The ledger field that carries the notice of a window begun after a damaged ledger.
    static constexpr const char* LEDGER_NOTICE_FIELD = "ledger_notice";

    // Replaces `ledger` by `text` through the temporary file `temp`; throws on failure.
    using LedgerWriter = std::function<void(
        const std::filesystem::path& ledger, const std::filesystem::path& temp, const std::string& text)>;

    // The ledger is `root`/budget_usage.json (root made absolute). Reads nothing yet. `writer`
    // replaces the file writing (tests); the default writes the file atomically.
    explicit BudgetTracker(
        const std::filesystem::path& root, WallClock clock = system_wall_clock(), LedgerWriter writer = {});
    // Returns once every state saved so far is on disk.
    ~BudgetTracker();

    BudgetTracker(const BudgetTracker&) = delete;
    BudgetTracker& operator=(const BudgetTracker&) = delete;

    // Opens a session in the window the settings select (a new window when the stored one is not
    // current, or always for the "session" period) and saves the ledger.
    BudgetSnapshot begin(const BudgetSettings& settings);

    // Charges the part of the session's estimate that is new since the previous report. Without
    // an open session, returns the idle snapshot for the remembered settings.
    BudgetSnapshot update_session_cost(double session_cost_usd, bool persist = true);

    // Charges the final estimate and closes the session. Without an open session it changes
    // nothing, on disk or in memory, and returns the idle snapshot for the remembered settings.
    BudgetSnapshot finish(double session_cost_usd);

    // The state without changing anything: the in-memory total while a session is open or when no
    // settings are given, otherwise what the ledger holds for the given settings now.
    [[nodiscard]] BudgetSnapshot snapshot(const std::optional<BudgetSettings>& settings = std::nullopt);

    [[nodiscard]] const std::filesystem::path& ledger_path() const { return m_ledger_path; }
    [[nodiscard]] bool active() const;
    [[nodiscard]] std::string session_id() const;

    // The calendar key of the window that holds `now` for a period: "hours", YYYY-MM-DD,
    // YYYY-Www (ISO week-numbering year), YYYY-MM, or "session" for anything else. Local time.
    [[nodiscard]] static std::string window_key(const std::string& period, double now);

    // Whether a stored state is the current window for the settings at `now`.
    [[nodiscard]] static bool is_current(const Json& state, const BudgetSettings& settings, double now);

private:
    // The ledger as stored, or an empty object; a damaged ledger also sets m_load_notice.
    Json _load();
    // With m_mutex held: the state becomes the next text to write.
    void _save();
    // Without m_mutex: writes the newest saved text unless another thread is writing, which then
    // writes it after its own. With `wait`, returns only once it is on disk.
    void _write_saved(bool wait);
    void _wait_for_writes();
    Json _new_window(double now, const std::string& active_session_id) const;
    BudgetSnapshot _snapshot_of(double used_usd, const BudgetSettings& settings, const Json& state) const;
    BudgetSnapshot _idle_snapshot(const BudgetSettings& settings);

    const std::filesystem::path m_ledger_path;
    const WallClock m_clock;
    const LedgerWriter m_writer;

    mutable std::recursive_mutex m_mutex;
    BudgetSettings m_settings;
    Json m_state = Json::object();
    // Once a session has begun, m_state is the ledger as this program saved it last (its write may
    // still be on its way to the disk); before that the ledger is read from the file.
    bool m_state_is_ledger = false;
    bool m_active = false;
    std::string m_session_id;
    double m_last_session_cost_usd = 0.0;
    std::string m_load_notice; // why the last ledger read found nothing usable, or empty

    // The text waiting to be written and whether a thread is writing; never held across a write.
    std::mutex m_write_mutex;
    std::condition_variable m_written;
    std::optional<std::string> m_unwritten;
    std::uint64_t m_saved_count = 0; // texts saved so far
    std::uint64_t m_written_count = 0; // of which the newest on disk is this one
    bool m_writing = false;
};

} // namespace brivane
