// The shared budget guard both session controllers build on.

#include "controller/budget_guard.h"
#include "session/budget_snapshot.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace brivane {
namespace {

BudgetSnapshot snapshot(double used, double limit, bool enabled = true)
{
    BudgetSnapshot s;
    s.enabled = enabled;
    s.used_usd = used;
    s.limit_usd = limit;
    s.warning = enabled && used >= 0.8 * limit;
    s.reached = enabled && used >= limit;
    return s;
}

TEST(BudgetGuardTest, WarnsOnceAndStopsOncePerSession)
{
    struct Step {
        const char* name;
        bool running;
        BudgetSnapshot snapshot;
        bool warn, stop, blocked_after;
    };
    const Step steps[] = {
        { "below the warning", true, snapshot(0.30, 1.0), false, false, false },
        { "not running: nothing", false, snapshot(0.90, 1.0), false, false, false },
        { "disabled: nothing", true, snapshot(5.0, 1.0, false), false, false, false },
        { "first warning", true, snapshot(0.80, 1.0), true, false, false },
        { "warning again: silent", true, snapshot(0.95, 1.0), false, false, false },
        { "limit reached", true, snapshot(1.00, 1.0), false, true, true },
        { "reached again: no second stop", true, snapshot(1.20, 1.0), false, false, true },
    };
    BudgetGuard guard;
    guard.reset();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto actions = guard.check(step.running, step.snapshot);
        EXPECT_EQ(actions.warn, step.warn);
        EXPECT_EQ(actions.stop, step.stop);
        EXPECT_EQ(guard.blocked(), step.blocked_after);
    }
    EXPECT_TRUE(guard.stop_requested());

    // The end of the stop lifts the block; the next session may warn again.
    guard.end_session();
    EXPECT_FALSE(guard.blocked());
    EXPECT_FALSE(guard.stop_requested());
    guard.reset();
    const auto actions = guard.check(true, snapshot(1.0, 1.0));
    EXPECT_TRUE(actions.warn);
    EXPECT_TRUE(actions.stop);
}

TEST(BudgetGuardTest, AmountsShowThreeAndTwoDecimals)
{
    EXPECT_EQ(format_budget_amounts(snapshot(0.41249, 0.5)), "$0.412 / $0.50");
    EXPECT_EQ(format_budget_amounts(snapshot(12.0, 10000.0)), "$12.000 / $10000.00");
}

} // namespace
} // namespace brivane
