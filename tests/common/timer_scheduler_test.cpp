#include "common/event.h"
#include "common/timer_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

// Time that moves only when a test says so.
struct ManualTime {
    std::atomic<double> now_seconds { 100.0 };
    MonotonicClock clock()
    {
        return [this] { return now_seconds.load(); };
    }
};

class Recorder {
public:
    std::function<void()> note(std::string name)
    {
        return [this, name] {
            std::lock_guard lock(m_mutex);
            m_names.push_back(name);
        };
    }
    std::vector<std::string> names() const
    {
        std::lock_guard lock(m_mutex);
        return m_names;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_names;
};

TEST(TimerScheduler, ManualClockRunsTimersInDueOrderOnlyWhenTheyAreDue)
{
    ManualTime time;
    TimerScheduler scheduler("test-timers", time.clock());
    Recorder recorder;
    scheduler.schedule(0.8, recorder.note("grace"));
    scheduler.schedule(3.0, recorder.note("fallback"));
    scheduler.schedule(0.8, recorder.note("grace-2"));
    scheduler.schedule(-1.0, recorder.note("negative-is-now"));

    scheduler.run_due();
    EXPECT_EQ(recorder.names(), std::vector<std::string>({ "negative-is-now" }));

    time.now_seconds = 100.79;
    scheduler.run_due();
    EXPECT_EQ(recorder.names().size(), 1u);

    time.now_seconds = 100.8;
    scheduler.run_due();
    EXPECT_EQ(recorder.names(), std::vector<std::string>({ "negative-is-now", "grace", "grace-2" }));
    EXPECT_EQ(scheduler.pending_count(), 1u);

    time.now_seconds = 200.0;
    scheduler.run_due();
    EXPECT_EQ(recorder.names().back(), "fallback");
    EXPECT_EQ(scheduler.pending_count(), 0u);
}

TEST(TimerScheduler, CallbacksRunOffTheCallersThreadAndMayRescheduleAndCancel)
{
    ManualTime time;
    TimerScheduler scheduler("test-timers", time.clock());
    Recorder recorder;
    std::thread::id callback_thread;
    TimerScheduler::Token doomed = scheduler.schedule(0.5, recorder.note("doomed"));
    scheduler.schedule(0.1, [&] {
        callback_thread = std::this_thread::get_id();
        // A timer that re-arms itself with no delay and cancels a sibling from its own thread.
        EXPECT_TRUE(scheduler.cancel(doomed));
        scheduler.schedule(0.0, recorder.note("re-armed"));
        scheduler.run_due(); // must not deadlock when called from a callback
        scheduler.wait_while_running();
    });
    time.now_seconds = 101.0;
    scheduler.run_due();
    EXPECT_NE(callback_thread, std::thread::id());
    EXPECT_NE(callback_thread, std::this_thread::get_id());
    EXPECT_EQ(recorder.names(), std::vector<std::string>({ "re-armed" }));
    EXPECT_FALSE(scheduler.cancel(doomed));
}

TEST(TimerScheduler, SystemClockFiresAfterTheDelayAndCancelledTimersNeverFire)
{
    TimerScheduler scheduler;
    Event fired;
    std::atomic<int> cancelled_runs { 0 };
    const double scheduled_at = monotonic_seconds();
    double fired_at = 0.0;
    const auto cancelled = scheduler.schedule(0.02, [&] { ++cancelled_runs; });
    scheduler.schedule(0.05, [&] {
        fired_at = monotonic_seconds();
        fired.set();
    });
    EXPECT_TRUE(scheduler.cancel(cancelled));
    ASSERT_TRUE(fired.wait_for(5.0));
    EXPECT_GE(fired_at - scheduled_at, 0.05);
    EXPECT_EQ(cancelled_runs.load(), 0);
}

TEST(TimerScheduler, CancelRacingTheTimerEitherWinsOrTheCallbackRunsNeverBoth)
{
    TimerScheduler scheduler;
    constexpr int timer_count = 400;
    std::vector<std::atomic<int>> runs(timer_count);
    std::vector<TimerScheduler::Token> tokens(timer_count);
    for (int i = 0; i < timer_count; ++i) {
        tokens[i] = scheduler.schedule(0.0005 * (i % 7), [&runs, i] { ++runs[i]; });
    }
    std::vector<bool> cancelled(timer_count);
    for (int i = 0; i < timer_count; i += 2) {
        cancelled[i] = scheduler.cancel(tokens[i]);
    }
    Event done;
    scheduler.schedule(0.05, [&] { done.set(); });
    ASSERT_TRUE(done.wait_for(5.0));
    scheduler.wait_while_running();
    for (int i = 0; i < timer_count; ++i) {
        EXPECT_EQ(runs[i].load(), cancelled[i] ? 0 : 1) << "timer " << i;
    }
}

TEST(TimerScheduler, ShutdownDropsPendingTimersAndSurvivesAThrowingCallback)
{
    std::atomic<int> runs { 0 };
    Event ran;
    {
        TimerScheduler scheduler;
        scheduler.schedule(0.0, [] { throw std::runtime_error("owner's fault"); });
        scheduler.schedule(0.0, [&] {
            ++runs;
            ran.set();
        });
        ASSERT_TRUE(ran.wait_for(5.0));
        scheduler.schedule(30.0, [&] { ++runs; });
        scheduler.shutdown();
        scheduler.shutdown();
        EXPECT_EQ(scheduler.schedule(0.0, [&] { ++runs; }), 0u);
        EXPECT_EQ(scheduler.pending_count(), 0u);
    }
    EXPECT_EQ(runs.load(), 1);
}

} // namespace
} // namespace brivane
