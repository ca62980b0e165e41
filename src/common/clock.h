#pragma once
// Injectable clocks. Services take a clock at construction so that tests of gates, ledgers and
// timers can move time by hand instead of waiting.

#include <chrono>
#include <functional>

namespace brivane {

// Seconds on a monotonic clock (arbitrary origin).
using MonotonicClock = std::function<double()>;

// Seconds since the Unix epoch (wall-clock time; local time is derived from it).
using WallClock = std::function<double()>;

[[nodiscard]] inline double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[nodiscard]] inline double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[nodiscard]] inline MonotonicClock system_monotonic_clock()
{
    return &monotonic_seconds;
}

[[nodiscard]] inline WallClock system_wall_clock()
{
    return &wall_seconds;
}

} // namespace brivane
