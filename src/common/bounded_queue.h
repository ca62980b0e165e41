#pragma once
// A thread-safe FIFO with a fixed capacity. Producers choose whether to drop (try_push), wait a
// bounded time (push_for) or displace the oldest item (push_dropping_oldest); consumers wait with a
// time-out so that a stop request is noticed promptly.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace brivane {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity)
        : m_capacity(capacity)
    {
    }

    // Adds the item unless the queue is full; never waits.
    bool try_push(T item)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_items.size() >= m_capacity) {
                return false;
            }
            m_items.push_back(std::move(item));
        }
        m_not_empty.notify_one();
        return true;
    }

    // Adds the item, waiting up to `seconds` for room. Returns false when there was none.
    bool push_for(T item, double seconds)
    {
        {
            std::unique_lock lock(m_mutex);
            if (!m_not_full.wait_for(lock, std::chrono::duration<double>(seconds),
                    [this] { return m_items.size() < m_capacity; })) {
                return false;
            }
            m_items.push_back(std::move(item));
        }
        m_not_empty.notify_one();
        return true;
    }

    // Adds the item; when the queue is full the oldest item is dropped first. Returns whether an
    // item was dropped.
    bool push_dropping_oldest(T item)
    {
        bool dropped = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_items.size() >= m_capacity && !m_items.empty()) {
                m_items.pop_front();
                dropped = true;
            }
            m_items.push_back(std::move(item));
        }
        m_not_empty.notify_one();
        return dropped;
    }

    // Takes the oldest item, waiting up to `seconds` for one.
    std::optional<T> pop_for(double seconds)
    {
        std::optional<T> item;
        {
            std::unique_lock lock(m_mutex);
            if (!m_not_empty.wait_for(lock, std::chrono::duration<double>(seconds),
                    [this] { return !m_items.empty() || m_woken; })) {
                return std::nullopt;
            }
            if (m_items.empty()) {
                m_woken = false;
                return std::nullopt;
            }
            item.emplace(std::move(m_items.front()));
            m_items.pop_front();
        }
        m_not_full.notify_one();
        return item;
    }

    std::optional<T> try_pop()
    {
        std::optional<T> item;
        {
            std::lock_guard lock(m_mutex);
            if (m_items.empty()) {
                return std::nullopt;
            }
            item.emplace(std::move(m_items.front()));
            m_items.pop_front();
        }
        m_not_full.notify_one();
        return item;
    }

    // Ends one waiting pop_for early (it returns no item), e.g. to let a consumer see a stop flag.
    void wake()
    {
        {
            std::lock_guard lock(m_mutex);
            m_woken = true;
        }
        m_not_empty.notify_all();
    }

    // Removes every item; returns how many there were.
    std::size_t clear()
    {
        std::size_t count = 0;
        {
            std::lock_guard lock(m_mutex);
            count = m_items.size();
            m_items.clear();
        }
        m_not_full.notify_all();
        return count;
    }

    [[nodiscard]] std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] std::size_t capacity() const { return m_capacity; }

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_not_empty;
    std::condition_variable m_not_full;
    std::deque<T> m_items;
    bool m_woken = false;
};

} // namespace brivane
