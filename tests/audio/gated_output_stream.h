#pragma once
// An output device stand-in for PcmOutputSink: one channel, and every write waits in the device
// until the test lets it through, so a test can look at the sink while a buffer is being written.

#include "audio/output_stream.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brivane::test {

class OutputGate {
public:
    // The opener to hand to PcmOutputSink; every stream it opens writes through this gate.
    [[nodiscard]] OutputStreamOpener opener()
    {
        return [gate = m_self](const std::string&, int, int, std::string*) -> std::unique_ptr<OutputStream> {
            return std::make_unique<Stream>(gate);
        };
    }

    // Lets `count` more writes finish.
    void allow(int count)
    {
        {
            std::lock_guard lock(m_self->mutex);
            m_self->permits += count;
        }
        m_self->changed.notify_all();
    }

    // Waits until `count` writes have entered the device (finished or not).
    bool wait_for_writes(std::size_t count, double seconds = 10.0) const
    {
        std::unique_lock lock(m_self->mutex);
        return m_self->changed.wait_for(
            lock, std::chrono::duration<double>(seconds), [&] { return m_self->writes.size() >= count; });
    }

    // How long the stand-in says a frame written now waits before it is heard.
    void set_output_delay(double seconds)
    {
        std::lock_guard lock(m_self->mutex);
        m_self->output_delay = seconds;
    }

    // The data of every write so far, in order.
    [[nodiscard]] std::vector<std::string> writes() const
    {
        std::lock_guard lock(m_self->mutex);
        return m_self->writes;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> writes;
        int permits = 0;
        bool stopped = false;
        double output_delay = 0.0;
    };

    class Stream final : public OutputStream {
    public:
        explicit Stream(std::shared_ptr<Shared> shared)
            : m_shared(std::move(shared))
        {
        }

        [[nodiscard]] int channels() const override { return 1; }

        bool write(const char* data, unsigned long frames, std::string*) override
        {
            std::unique_lock lock(m_shared->mutex);
            m_shared->writes.emplace_back(data, frames * 2);
            m_shared->changed.notify_all();
            m_shared->changed.wait(lock, [&] { return m_shared->permits > 0 || m_shared->stopped; });
            if (m_shared->permits > 0) {
                --m_shared->permits;
            }
            return true;
        }

        [[nodiscard]] double output_delay_seconds() const override
        {
            std::lock_guard lock(m_shared->mutex);
            return m_shared->output_delay;
        }

        bool stop(std::function<void()> before_stop, std::shared_ptr<void>, double, std::string*) override
        {
            {
                std::lock_guard lock(m_shared->mutex);
                m_shared->stopped = true;
            }
            m_shared->changed.notify_all();
            if (before_stop) {
                before_stop();
            }
            return true;
        }

    private:
        std::shared_ptr<Shared> m_shared;
    };

    std::shared_ptr<Shared> m_self = std::make_shared<Shared>();
};

} // namespace brivane::test
