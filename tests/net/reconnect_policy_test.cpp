#include "net/reconnect_policy.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(ReconnectPolicy, FailuresBackOffSteadyConnectionsRestartAndNoticedEndsResumeAtOnce)
{
    struct Case {
        const char* name;
        int attempt;
        ConnectionOutcome outcome;
        ReconnectStep expected;
    };
    const Case cases[] = {
        { "first failure", 0, { 0.0, false }, { 1, 2 } },
        { "second", 1, { 0.0, false }, { 2, 4 } },
        { "third", 2, { 5.0, false }, { 3, 8 } },
        { "fourth", 3, { 0.0, false }, { 4, 16 } },
        { "fifth stays at 16", 4, { 0.0, false }, { 5, 16 } },
        { "many later", 40, { 59.9, false }, { 41, 16 } },
        { "ready a full minute: the count starts again", 7, { 60.0, false }, { 1, 2 } },
        { "ready for hours", 12, { 7200.0, false }, { 1, 2 } },
        { "ended on notice: at once", 6, { 1.0, true }, { 0, 0 } },
        { "on notice after a long life", 0, { 600.0, true }, { 0, 0 } },
        { "on notice, the last resume a while ago", 0, { 0.1, true, 5.0 }, { 0, 0 } },
        // A notice right after every connect would otherwise reconnect without pause.
        { "on notice again right after a resume", 0, { 0.1, true, 0.2 }, { 1, 2 } },
        { "and again: the backoff goes on", 1, { 0.0, true, 2.3 }, { 2, 4 } },
        { "a negative count counts as none", -3, { 0.0, false }, { 1, 2 } },
    };
    for (const auto& c : cases) {
        const ReconnectStep step = next_reconnect(c.attempt, c.outcome);
        EXPECT_EQ(step.attempt, c.expected.attempt) << c.name;
        EXPECT_EQ(step.delay_seconds, c.expected.delay_seconds) << c.name;
    }
}

} // namespace
} // namespace brivane
