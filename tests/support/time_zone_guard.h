#pragma once
// Runs a test in a chosen time zone (a TZ value such as "UTC0" or "JST-9") and restores the
// process's zone afterwards.

#include "support/scoped_environment.h"

#include <optional>

namespace brivane::test {

class TimeZoneGuard {
public:
    explicit TimeZoneGuard(const char* zone);
    ~TimeZoneGuard();
    TimeZoneGuard(const TimeZoneGuard&) = delete;
    TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

    // Switches to another zone; the guard still restores the original one.
    static void set(const char* zone);

private:
    std::optional<ScopedEnvironment> m_environment;
};

} // namespace brivane::test
