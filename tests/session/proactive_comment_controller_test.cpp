#include "session/proactive_comment_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace brivane {
namespace {

TEST(ProactiveCommentControllerTest, SettingsAreRaisedAndClampedInOrder)
{
    struct Case {
        ProactiveCommentSettings given;
        double interval;
        double frequency;
        int per_minute;
        int critical;
    };
    const Case cases[] = {
        { {}, 15.0, 30.0, 3, 85 },
        { { .minimum_speech_interval = 0.2 }, 1.0, 30.0, 3, 85 },
        // The frequency is compared with the interval after the interval was raised.
        { { .minimum_speech_interval = 0.2, .comment_frequency = 0.5 }, 1.0, 1.0, 3, 85 },
        { { .minimum_speech_interval = 15.0, .comment_frequency = 10.0 }, 15.0, 15.0, 3, 85 },
        { { .max_per_minute = 0, .critical_importance = 300 }, 15.0, 30.0, 1, 100 },
        { { .max_per_minute = -5, .critical_importance = -1 }, 15.0, 30.0, 1, 0 },
    };
    for (const Case& c : cases) {
        const ProactiveCommentController gate(c.given, [] { return 1.0; });
        EXPECT_DOUBLE_EQ(gate.minimum_speech_interval(), c.interval);
        EXPECT_DOUBLE_EQ(gate.comment_frequency(), c.frequency);
        EXPECT_EQ(gate.max_per_minute(), c.per_minute);
        EXPECT_EQ(gate.critical_importance(), c.critical);
    }
}

// One row: who spoke when (nullopt = never), then the decision for an importance at time `now`.
struct GateCase {
    const char* name;
    std::optional<double> screen;
    std::optional<double> user;
    std::optional<double> ai;
    double importance;
    double now;
    bool allowed;
    const char* reason;
};

TEST(ProactiveCommentControllerTest, DecisionTable)
{
    const GateCase cases[] = {
        { "fresh gate, critical", std::nullopt, std::nullopt, std::nullopt, 100, 1000, false, "no screen event" },
        { "fresh gate, ordinary", std::nullopt, std::nullopt, std::nullopt, 10, 1000, false, "no screen event" },
        { "nobody spoke, ordinary", 999, std::nullopt, std::nullopt, 10, 1000, true, "normal cadence window" },
        { "nobody spoke, critical", 999, std::nullopt, std::nullopt, 85, 1000, true,
            "critical event bypassed normal cadence" },
        { "84 is ordinary", 999, std::nullopt, 990, 84, 1000, false, "minimum speech interval" },
        { "300 counts as 100", 999, std::nullopt, 980, 300, 1000, true, "critical event bypassed normal cadence" },
        { "-4 counts as 0", 999, std::nullopt, 980, -4, 1000, false, "normal comment cadence" },
        { "84.9 is cut to 84", 999, std::nullopt, 980, 84.9, 1000, false, "normal comment cadence" },
        { "player 1.0 s ago, critical", 999, 999, 980, 90, 1000, false, "user is speaking" },
        { "player 1.5 s ago, critical", 999, 998.5, 980, 90, 1000, true, "critical event bypassed normal cadence" },
        { "player 2.0 s ago, critical", 999, 998, 980, 90, 1000, true, "critical event bypassed normal cadence" },
        { "player 2.0 s ago, ordinary", 999, 998, 980, 50, 1000, false, "recent user speech" },
        { "player 15 s ago, ordinary", 999, 985, 960, 50, 1000, true, "normal cadence window" },
        { "AI 10 s ago, critical", 999, std::nullopt, 990, 90, 1000, false, "minimum speech interval" },
        { "AI 15 s ago, critical", 999, std::nullopt, 985, 90, 1000, true, "critical event bypassed normal cadence" },
        { "AI 20 s ago, ordinary", 999, std::nullopt, 980, 50, 1000, false, "normal comment cadence" },
        { "AI 30 s ago, ordinary", 999, std::nullopt, 970, 50, 1000, true, "normal cadence window" },
        { "AI 10 s ago beats player", 999, 999, 990, 50, 1000, false, "minimum speech interval" },
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProactiveCommentController gate({}, [] { return 5000.0; });
        if (c.screen) {
            gate.register_screen_event(*c.screen);
        }
        if (c.user) {
            gate.register_user_speech(*c.user);
        }
        if (c.ai) {
            gate.register_ai_speech(false, *c.ai);
        }
        const ProactiveDecision decision = gate.can_comment(c.importance, c.now);
        EXPECT_EQ(decision, (ProactiveDecision { c.allowed, c.reason }));
    }
}

TEST(ProactiveCommentControllerTest, PerMinuteLimitExpiresAfterExactlySixtySeconds)
{
    double clock = 0.0;
    ProactiveCommentController gate(
        { .minimum_speech_interval = 1.0, .comment_frequency = 1.0 }, [&] { return clock; });
    gate.register_screen_event(90.0);
    for (const double at : { 100.0, 110.0, 120.0 }) {
        gate.register_ai_speech(true, at);
    }
    // The limit holds for critical events too.
    EXPECT_EQ(gate.can_comment(100, 159.9), (ProactiveDecision { false, "per-minute limit reached" }));
    EXPECT_EQ(gate.can_comment(10, 159.9), (ProactiveDecision { false, "per-minute limit reached" }));
    EXPECT_EQ(gate.can_comment(10, 160.0), (ProactiveDecision { true, "normal cadence window" }));

    // The count prunes with the gate's own clock.
    clock = 169.9;
    EXPECT_EQ(gate.proactive_count_last_minute(), 2);
    clock = 180.0;
    EXPECT_EQ(gate.proactive_count_last_minute(), 0);
}

TEST(ProactiveCommentControllerTest, ZeroAsAGivenTimeIsUsedAndMeansNever)
{
    double clock = 500.0;
    ProactiveCommentController gate({}, [&] { return clock; });
    gate.register_screen_event(0.0);
    EXPECT_EQ(gate.last_screen_event_time(), 0.0);
    EXPECT_EQ(gate.can_comment(50).reason, "no screen event");

    gate.register_screen_event();
    EXPECT_EQ(gate.last_screen_event_time(), 500.0);
    gate.register_ai_speech(false);
    EXPECT_EQ(gate.can_comment(50).reason, "minimum speech interval");
    clock = 530.0;
    EXPECT_EQ(gate.can_comment(50).reason, "normal cadence window");
}

TEST(ProactiveCommentControllerTest, ResetForgetsTimesAndCountsButKeepsSettings)
{
    ProactiveCommentController gate({ .max_per_minute = 1 }, [] { return 100.0; });
    gate.register_screen_event(99.0);
    gate.register_user_speech(99.0);
    gate.register_ai_speech(true, 99.0);
    EXPECT_EQ(gate.proactive_count_last_minute(), 1);
    gate.reset();
    EXPECT_EQ(gate.proactive_count_last_minute(), 0);
    EXPECT_EQ(gate.last_ai_speech_time(), 0.0);
    EXPECT_EQ(gate.last_user_speech_time(), 0.0);
    EXPECT_EQ(gate.can_comment(100).reason, "no screen event");
    EXPECT_EQ(gate.max_per_minute(), 1);
}

TEST(ProactiveCommentControllerTest, ConcurrentCallersSeeConsistentCounts)
{
    std::atomic<double> clock { 1000.0 };
    ProactiveCommentController gate({ .max_per_minute = 1000 }, [&] { return clock.load(); });
    gate.register_screen_event();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                gate.register_ai_speech(true);
                gate.register_user_speech();
                (void)gate.can_comment(i % 101);
                (void)gate.proactive_count_last_minute();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(gate.proactive_count_last_minute(), 800);
}

} // namespace
} // namespace brivane
