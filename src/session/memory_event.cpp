#include "session/memory_event.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace brivane {

std::string MemoryEvent::clock() const
{
    const double seconds = std::floor(timestamp);
    // Out of the range of time_t (or not a number): there is no local time to show.
    if (!(seconds >= static_cast<double>(std::numeric_limits<std::time_t>::min())
            && seconds <= static_cast<double>(std::numeric_limits<std::time_t>::max()))) {
        return "--:--";
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local {};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0) {
        return "--:--";
    }
#else
    if (localtime_r(&t, &local) == nullptr) {
        return "--:--";
    }
#endif
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

} // namespace brivane
