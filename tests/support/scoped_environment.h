#pragma once
// Sets or removes an environment variable for one test and restores it afterwards.

#include <optional>
#include <string>

namespace brivane::test {

class ScopedEnvironment {
public:
    // A null `value` removes the variable.
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

} // namespace brivane::test
