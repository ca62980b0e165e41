#include "common/timer_scheduler.h"

#include "common/thread_name.h"

#include <algorithm>
#include <chrono>

namespace brivane {

TimerScheduler::TimerScheduler(std::string thread_name)
    : TimerScheduler(std::move(thread_name), system_monotonic_clock(), false)
{
}

TimerScheduler::TimerScheduler(std::string thread_name, MonotonicClock manual_clock)
    : TimerScheduler(
        std::move(thread_name), manual_clock ? manual_clock : system_monotonic_clock(), static_cast<bool>(manual_clock))
{
}

TimerScheduler::TimerScheduler(std::string thread_name, MonotonicClock clock, bool manual)
    : m_thread_name(std::move(thread_name))
    , m_clock(std::move(clock))
    , m_manual(manual)
{
    m_thread = std::thread([this] { _run(); });
}

TimerScheduler::~TimerScheduler()
{
    shutdown();
}

TimerScheduler::Token TimerScheduler::schedule(double delay_seconds, std::function<void()> callback)
{
    Token token = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return 0;
        }
        token = ++m_last_token;
        const double due = m_clock() + std::max(0.0, delay_seconds);
        m_entries.emplace(token, Entry { due, std::move(callback) });
        m_order.emplace(due, token);
    }
    m_wake.notify_all();
    return token;
}

bool TimerScheduler::cancel(Token token)
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(token);
    if (found == m_entries.end()) {
        return false;
    }
    m_order.erase({ found->second.due_seconds, token });
    m_entries.erase(found);
    // The thread may be sleeping toward this timer; it re-reads the queue when woken.
    m_wake.notify_all();
    return true;
}

void TimerScheduler::run_due()
{
    if (_on_scheduler_thread()) {
        return;
    }
    std::unique_lock lock(m_mutex);
    if (m_stopping) {
        return;
    }
    const std::uint64_t request = ++m_run_requests;
    m_wake.notify_all();
    if (!m_manual) {
        return;
    }
    m_settled.wait(lock, [&] { return m_runs_done >= request || m_stopping; });
}

void TimerScheduler::wait_while_running()
{
    if (_on_scheduler_thread()) {
        return;
    }
    std::unique_lock lock(m_mutex);
    m_settled.wait(lock, [&] { return !m_running_callback; });
}

std::size_t TimerScheduler::pending_count() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void TimerScheduler::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_entries.clear();
        m_order.clear();
    }
    m_wake.notify_all();
    m_settled.notify_all();
    if (m_thread.joinable() && !_on_scheduler_thread()) {
        m_thread.join();
    }
}

bool TimerScheduler::_on_scheduler_thread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void TimerScheduler::_run()
{
    set_current_thread_name(m_thread_name);
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const double now = m_clock();
        if (!m_order.empty() && m_order.begin()->first <= now) {
            const Token token = m_order.begin()->second;
            m_order.erase(m_order.begin());
            auto found = m_entries.find(token);
            std::function<void()> callback = std::move(found->second.callback);
            m_entries.erase(found);
            m_running_callback = true;
            lock.unlock();
            try {
                if (callback) {
                    callback();
                }
            } catch (...) {
                // A timer's failure belongs to its owner; the scheduler keeps running.
            }
            callback = nullptr;
            lock.lock();
            m_running_callback = false;
            m_settled.notify_all();
            continue;
        }
        // Nothing is due: every run_due() asked for so far has been served.
        if (m_runs_done != m_run_requests) {
            m_runs_done = m_run_requests;
            m_settled.notify_all();
        }
        if (m_order.empty() || m_manual) {
            m_wake.wait(lock);
        } else {
            const double wait_seconds = m_order.begin()->first - now;
            m_wake.wait_for(lock, std::chrono::duration<double>(wait_seconds));
        }
    }
    m_runs_done = m_run_requests;
    m_running_callback = false;
    m_settled.notify_all();
}

} // namespace brivane
