#include "controller/background_stopper.h"

#include "common/thread_name.h"

#include <atomic>

namespace brivane {

BackgroundStopper::BackgroundStopper(std::string thread_name)
    : m_thread_name(std::move(thread_name))
{
}

BackgroundStopper::~BackgroundStopper()
{
    join_all();
}

void BackgroundStopper::run(std::function<void()> task)
{
    std::list<Runner> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_runners.begin(); it != m_runners.end();) {
            if (it->done->load()) {
                auto next = std::next(it);
                finished.splice(finished.end(), m_runners, it);
                it = next;
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_runners.push_back(Runner { std::thread([name = m_thread_name, task = std::move(task), done] {
                                        set_current_thread_name(name);
                                        task();
                                        done->store(true);
                                    }),
            done });
    }
    for (auto& runner : finished) {
        runner.thread.join();
    }
}

void BackgroundStopper::join_all()
{
    std::list<Runner> runners;
    {
        std::lock_guard lock(m_mutex);
        runners.swap(m_runners);
    }
    for (auto& runner : runners) {
        if (runner.thread.joinable() && runner.thread.get_id() != std::this_thread::get_id()) {
            runner.thread.join();
        } else if (runner.thread.joinable()) {
            runner.thread.detach();
        }
    }
}

} // namespace brivane
