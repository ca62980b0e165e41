#pragma once
// Pieces of the statistics dictionary that both session controllers emit and both windows read
// by key (with defaults for keys they miss).

#include <QVariantMap>

namespace brivane {

struct BudgetSnapshot;

// Seconds since `started_at` on the monotonic clock; 0.0 before the first start (started_at 0)
// and never negative.
[[nodiscard]] double elapsed_session_seconds(double started_at, double now);

// Adds "budget_enabled", "budget_used_usd", "budget_limit_usd", "budget_warning",
// "budget_reached", "budget_period", "budget_period_hours" and "budget_ledger_lost" from the
// snapshot.
void add_budget_statistics(QVariantMap& stats, const BudgetSnapshot& snapshot);

} // namespace brivane
