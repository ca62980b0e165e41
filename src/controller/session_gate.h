#pragma once
// The way in for every callback of one session's services (client, microphone, router, capture
// worker). While the session runs its callbacks pass; once it is closed they are turned away, so
// that a service of an ended session can neither report into the window nor act on a newer
// session, and `drain` lets the stop wait until no callback is still inside the controller: only
// then may the controller let go of the services (a client is never released on its own thread)
// or be destroyed.
//
// `open` and `close` come from the controller with its lock held; `drain` from the stopping
// thread without it. A callback that stops the session itself (on its own thread) is not waited for.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brivane {

class SessionGate {
public:
    void open(std::uint64_t session);
    // Turns away every callback from now on.
    void close();
    // Returns once no callback of other threads is inside.
    void drain();

    [[nodiscard]] bool is_open_for(std::uint64_t session) const;

    // Runs `task` when the session is open, as one passage that `drain` waits for.
    template <typename Task> bool pass(std::uint64_t session, Task&& task)
    {
        if (!_enter(session)) {
            return false;
        }
        const Passage passage(*this);
        std::forward<Task>(task)();
        return true;
    }

private:
    struct Passage {
        explicit Passage(SessionGate& gate)
            : gate(gate)
        {
        }
        ~Passage() { gate._leave(); }
        Passage(const Passage&) = delete;
        Passage& operator=(const Passage&) = delete;
        SessionGate& gate;
    };

    [[nodiscard]] bool _enter(std::uint64_t session);
    void _leave();

    mutable std::mutex m_mutex;
    std::condition_variable m_left;
    std::uint64_t m_open_session = 0; // 0: closed
    std::vector<std::thread::id> m_inside; // one entry per passage under way
};

} // namespace brivane
