#pragma once
// Callbacks into other components run through these: nothing a callback throws travels further
// (not into Qt's event loop, not out of a thread function), and a gate keeps callbacks from
// beginning once their receiver has said goodbye.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brivane {

// Calls `callback` (when set) and swallows anything it throws. Returns whether it ran to its end.
template <typename Callback, typename... Args> bool guarded_call(const Callback& callback, Args&&... args) noexcept
{
    if (!callback) {
        return false;
    }
    try {
        std::invoke(callback, std::forward<Args>(args)...);
        return true;
    } catch (...) {
        return false;
    }
}

// Lets callbacks through while open. Closing stops new calls; close_and_wait() also waits for
// calls already running on other threads to return (a call on the waiting thread itself is not
// waited for: it is further up that thread's own stack).
class CallbackGate {
public:
    template <typename Callback, typename... Args> bool call(const Callback& callback, Args&&... args) noexcept
    {
        if (!callback || !enter()) {
            return false;
        }
        const bool finished = guarded_call(callback, std::forward<Args>(args)...);
        leave();
        return finished;
    }

    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }

    void close_and_wait()
    {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(m_mutex);
        m_open = false;
        m_left.wait(lock, [&] {
            for (const auto& id : m_running) {
                if (id != self) {
                    return false;
                }
            }
            return true;
        });
    }

    [[nodiscard]] bool is_open() const
    {
        std::lock_guard lock(m_mutex);
        return m_open;
    }

private:
    bool enter()
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) {
            return false;
        }
        m_running.push_back(std::this_thread::get_id());
        return true;
    }

    void leave()
    {
        {
            std::lock_guard lock(m_mutex);
            const auto self = std::this_thread::get_id();
            for (auto it = m_running.begin(); it != m_running.end(); ++it) {
                if (*it == self) {
                    m_running.erase(it);
                    break;
                }
            }
        }
        m_left.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_left;
    std::vector<std::thread::id> m_running;
    bool m_open = true;
};

} // namespace brivane
