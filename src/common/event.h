#pragma once
// A settable flag that threads can wait on with a time-out, so that waits end at once when
// another thread sets it (stop requests, fresh-look requests).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brivane {

class Event {
public:
    void set()
    {
        {
            std::lock_guard lock(m_mutex);
            m_set = true;
        }
        m_changed.notify_all();
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_set = false;
    }

    [[nodiscard]] bool is_set() const
    {
        std::lock_guard lock(m_mutex);
        return m_set;
    }

    // Waits until the flag is set or the time has passed; returns the flag.
    bool wait_for(double seconds)
    {
        std::unique_lock lock(m_mutex);
        if (seconds <= 0.0) {
            return m_set;
        }
        m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_set; });
        return m_set;
    }

    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_set; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

} // namespace brivane
