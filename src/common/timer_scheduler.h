#pragma once
// One-shot timers that run on a thread of their own.
//
// Life cycle: construct (the thread starts), schedule() and cancel() from any thread, destroy
// (pending timers are dropped, a running callback is finished first). Callbacks run one at a time
// on the scheduler's thread, never on the thread that scheduled them and never under the
// scheduler's lock, so a callback may schedule or cancel timers itself.
//
// Time is read from a monotonic clock. With the system clock the thread sleeps until the next
// timer is due; with a manual clock (tests) time moves only by hand, and run_due() runs, on the
// scheduler's thread, every timer that the clock makes due, and returns once they have run.

#include "common/clock.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace brivane {

class TimerScheduler {
public:
    // Identifies one scheduled timer; never 0, never reused by the same scheduler.
    using Token = std::uint64_t;

    // Timers on the system's monotonic clock.
    explicit TimerScheduler(std::string thread_name = "timer-scheduler");

    // Timers on a clock that only moves by hand; call run_due() after moving it.
    TimerScheduler(std::string thread_name, MonotonicClock manual_clock);

    ~TimerScheduler();

    TimerScheduler(const TimerScheduler&) = delete;
    TimerScheduler& operator=(const TimerScheduler&) = delete;

    // Runs `callback` once, `delay_seconds` (negative counts as 0) from now. Timers due at the
    // same moment run in the order they were scheduled. After shutdown nothing is scheduled and
    // the result is 0.
    Token schedule(double delay_seconds, std::function<void()> callback);

    // Drops a pending timer. Returns true when it had not started; a callback that is already
    // running is not waited for (callers guard against that with their own checks).
    bool cancel(Token token);

    // Manual clock: runs every timer due by the clock (also those that callbacks schedule as due)
    // and returns when they have run. With the system clock it only wakes the thread. Does
    // nothing when called from a callback.
    void run_due();

    // Returns once no callback is running (at once when called from a callback).
    void wait_while_running();

    [[nodiscard]] std::size_t pending_count() const;

    // Drops every pending timer and ends the thread after a running callback; safe twice.
    void shutdown();

private:
    struct Entry {
        double due_seconds;
        std::function<void()> callback;
    };

    TimerScheduler(std::string thread_name, MonotonicClock clock, bool manual);
    void _run();
    [[nodiscard]] bool _on_scheduler_thread() const;

    const std::string m_thread_name;
    const MonotonicClock m_clock;
    const bool m_manual;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_settled;
    std::map<Token, Entry> m_entries;
    std::set<std::pair<double, Token>> m_order;
    Token m_last_token = 0;
    bool m_running_callback = false;
    bool m_stopping = false;
    std::uint64_t m_run_requests = 0;
    std::uint64_t m_runs_done = 0;
    std::thread m_thread;
};

} // namespace brivane
