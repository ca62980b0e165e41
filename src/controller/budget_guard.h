#pragma once
// The spending guard of one controller session: the 80 % warning once per session, a single stop
// when the limit is reached, and the "blocked" state in which nothing billable goes out.
//
// The flags belong to the controller's lock: `check`, `reset`, `block` and `end_session` are called
// with that lock held. `blocked` may be read from any thread without it (it gates microphone
// audio on the audio callback thread).

#include <atomic>
#include <string>

namespace brivane {

struct BudgetSnapshot;

class BudgetGuard {
public:
    struct Actions {
        bool warn = false; // log the warning line now
        bool stop = false; // log the stop line and stop the session on a thread of its own
    };

    // A new session: no warning sent, not blocked, no stop requested.
    void reset();
    // The limit was already reached at start, or is reached now.
    void block();
    // What the snapshot asks for while `running`; marks the warning as sent and the stop as
    // requested, so each happens once per session. A disabled budget asks for nothing.
    [[nodiscard]] Actions check(bool running, const BudgetSnapshot& snapshot);
    // The end of a stop: the stop request and the block are cleared.
    void end_session();

    [[nodiscard]] bool blocked() const { return m_blocked.load(); }
    [[nodiscard]] bool stop_requested() const { return m_stop_requested; }
    [[nodiscard]] bool warning_sent() const { return m_warning_sent; }

private:
    bool m_warning_sent = false;
    std::atomic<bool> m_blocked = false;
    bool m_stop_requested = false;
};

// "${used} / ${limit}" with the used amount to three decimals and the limit to two, as the budget
// log lines show them: "$0.412 / $0.50".
[[nodiscard]] std::string format_budget_amounts(const BudgetSnapshot& snapshot);

} // namespace brivane
