#pragma once
// Short-lived named threads that run a stop on behalf of a thread that must not run it itself
// (a network reader thread that the stop waits for). The owner joins them before it goes away.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brivane {

class BackgroundStopper {
public:
    explicit BackgroundStopper(std::string thread_name);
    ~BackgroundStopper();

    BackgroundStopper(const BackgroundStopper&) = delete;
    BackgroundStopper& operator=(const BackgroundStopper&) = delete;

    // Runs `task` on a new thread with the configured name. Threads that have finished are
    // joined first, so at most the running ones are kept.
    void run(std::function<void()> task);

    // Waits for every thread started so far. Must not be called from one of them.
    void join_all();

private:
    struct Runner {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::string m_thread_name;
    std::mutex m_mutex;
    std::list<Runner> m_runners;
};

} // namespace brivane
