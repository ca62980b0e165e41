#include "controller/budget_guard.h"

#include "session/budget_snapshot.h"

#include <cstdio>

namespace brivane {

void BudgetGuard::reset()
{
    m_warning_sent = false;
    m_blocked = false;
    m_stop_requested = false;
}

void BudgetGuard::block()
{
    m_blocked = true;
}

BudgetGuard::Actions BudgetGuard::check(bool running, const BudgetSnapshot& snapshot)
{
    Actions actions;
    if (!snapshot.enabled || !running) {
        return actions;
    }
    if (snapshot.warning && !m_warning_sent) {
        m_warning_sent = true;
        actions.warn = true;
    }
    if (snapshot.reached && !m_stop_requested) {
        m_blocked = true;
        m_stop_requested = true;
        actions.stop = true;
    }
    return actions;
}

void BudgetGuard::end_session()
{
    m_stop_requested = false;
    m_blocked = false;
}

std::string format_budget_amounts(const BudgetSnapshot& snapshot)
{
    char text[96];
    std::snprintf(text, sizeof text, "$%.3f / $%.2f", snapshot.used_usd, snapshot.limit_usd);
    return text;
}

} // namespace brivane
