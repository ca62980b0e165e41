#pragma once
// What the shell needs from one session controller: whether it runs, start it, stop it. The
// start-up wiring fills these from the real controllers; an absent function is skipped (an absent
// `is_running` counts as not running).

#include <functional>

namespace brivane {

template <typename Settings> struct SessionHooks {
    std::function<bool()> is_running;
    std::function<void(const Settings&)> start;
    std::function<void()> stop;

    [[nodiscard]] bool running() const { return is_running && is_running(); }
};

} // namespace brivane
