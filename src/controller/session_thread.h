#pragma once
// The thread a controller runs its session's lifecycle work on, one task after another in the
// order they were handed in: the slow part of every stop (stopping the services, the closing
// report), the stops a service asks for from a thread the stop would wait for (the budget stop on
// the client's reader thread, a refused setup), and a start that comes while a stop is still
// under way. The window's thread hands work in and returns at once.
//
// `post`, `busy` and `wait_idle` are safe from any thread; `wait_idle` must not be called from the
// thread itself. The destructor runs what is queued and joins the thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brivane {

class SessionThread {
public:
    explicit SessionThread(std::string name);
    ~SessionThread();

    SessionThread(const SessionThread&) = delete;
    SessionThread& operator=(const SessionThread&) = delete;

    void post(std::function<void()> task);
    // Work is queued or under way.
    [[nodiscard]] bool busy() const;
    [[nodiscard]] bool is_current() const;
    // Returns once everything handed in so far has run.
    void wait_idle();

private:
    void _run();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    bool m_running_task = false;
    bool m_ending = false;
    std::thread m_thread;
};

} // namespace brivane
