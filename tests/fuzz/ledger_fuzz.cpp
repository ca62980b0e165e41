// The budget ledger on arbitrary file bytes: the tracker opens a window, charges and reports a
// finite, non-negative spend, and writes a ledger it reads back, whatever the file held.
#include "fuzz_support.h"
#include "session/budget_tracker.h"

#include <algorithm>
#include <cmath>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto root = brivane::fuzz::scratch_folder();
    brivane::fuzz::write_bytes(root / brivane::BudgetTracker::LEDGER_FILE_NAME, brivane::fuzz::as_text(data, size));
    static const char* const periods[] = { "session", "hours", "day", "week", "month" };
    const std::string period = periods[size % 5];
    const brivane::BudgetSettings settings { true, period, 1 + static_cast<int>(size % 48), 1.0 };

    brivane::BudgetTracker tracker(root, [] { return 1'800'000'000.0; });
    const brivane::BudgetSnapshot idle = tracker.snapshot(settings);
    brivane::fuzz::require(std::isfinite(idle.used_usd) && idle.used_usd >= 0.0, "stored spend is not a sane amount");
    const brivane::BudgetSnapshot opened = tracker.begin(settings);
    brivane::fuzz::require(std::isfinite(opened.used_usd) && opened.used_usd >= 0.0, "opened spend is not sane");
    // Each charge adds exactly the session's new cost, whatever the file held before.
    const auto added = [&](const brivane::BudgetSnapshot& after, double amount) {
        return std::abs(after.used_usd - (opened.used_usd + amount)) <= 1e-9 * std::max(1.0, opened.used_usd);
    };
    const brivane::BudgetSnapshot charged = tracker.update_session_cost(0.25);
    brivane::fuzz::require(added(charged, 0.25), "a charge did not add the session's cost");
    const brivane::BudgetSnapshot closed = tracker.finish(0.5);
    brivane::fuzz::require(added(closed, 0.5), "finishing did not add the rest of the session's cost");

    // What was written is a ledger the next tracker reads to the same total.
    brivane::BudgetTracker again(root, [] { return 1'800'000'000.0; });
    const brivane::BudgetSnapshot reread = again.snapshot(settings);
    if (period != "session") {
        brivane::fuzz::require(std::abs(reread.used_usd - closed.used_usd) < 1e-9, "the ledger did not read back");
    }
    return 0;
}
