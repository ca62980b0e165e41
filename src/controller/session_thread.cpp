#include "controller/session_thread.h"

#include <pthread.h>

#include <utility>

namespace brivane {

SessionThread::SessionThread(std::string name)
{
    m_thread = std::thread([this, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        _run();
    });
}

SessionThread::~SessionThread()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void SessionThread::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_changed.notify_all();
}

bool SessionThread::busy() const
{
    std::lock_guard lock(m_mutex);
    return m_running_task || !m_tasks.empty();
}

bool SessionThread::is_current() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void SessionThread::wait_idle()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_running_task && m_tasks.empty(); });
}

void SessionThread::_run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [this] { return m_ending || !m_tasks.empty(); });
        if (m_tasks.empty()) {
            return; // ending, and nothing left to run
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_running_task = true;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A stop never throws on purpose; whatever a service threw ends that step only.
        }
        task = nullptr;
        lock.lock();
        m_running_task = false;
        m_changed.notify_all();
    }
}

} // namespace brivane
