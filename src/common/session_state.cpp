#include "common/session_state.h"

#include <array>
#include <utility>

namespace brivane {

namespace {

constexpr std::array<std::pair<SessionState, const char*>, 7> NAMES { {
    { SessionState::connecting, "connecting" },
    { SessionState::connected, "connected" },
    { SessionState::retrying, "retrying" },
    { SessionState::disconnected, "disconnected" },
    { SessionState::error, "error" },
    { SessionState::budget, "budget" },
    { SessionState::stopping, "stopping" },
} };

} // namespace

const char* session_state_name(SessionState state)
{
    for (const auto& [known, name] : NAMES) {
        if (known == state) {
            return name;
        }
    }
    return "error";
}

} // namespace brivane
