#pragma once
// Waiting for a condition in tests: poll it until it holds or a generous deadline passes, never a
// fixed sleep that a busy machine can outlast.

#include <chrono>
#include <thread>

namespace brivane::test {

// Polls `predicate` every 10 ms until it holds or `seconds` pass; the last answer is returned.
template <typename Predicate> bool wait_until(Predicate predicate, double seconds = 30.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace brivane::test
