#include "controller/session_statistics.h"

#include "session/budget_snapshot.h"

#include <QString>

namespace brivane {

double elapsed_session_seconds(double started_at, double now)
{
    if (started_at == 0.0) {
        return 0.0;
    }
    return now > started_at ? now - started_at : 0.0;
}

void add_budget_statistics(QVariantMap& stats, const BudgetSnapshot& snapshot)
{
    stats.insert(QStringLiteral("budget_enabled"), snapshot.enabled);
    stats.insert(QStringLiteral("budget_used_usd"), snapshot.used_usd);
    stats.insert(QStringLiteral("budget_limit_usd"), snapshot.limit_usd);
    stats.insert(QStringLiteral("budget_warning"), snapshot.warning);
    stats.insert(QStringLiteral("budget_reached"), snapshot.reached);
    stats.insert(QStringLiteral("budget_period"), QString::fromStdString(snapshot.period));
    stats.insert(QStringLiteral("budget_period_hours"), snapshot.period_hours);
    stats.insert(QStringLiteral("budget_ledger_lost"), !snapshot.ledger_notice.empty());
}

} // namespace brivane
