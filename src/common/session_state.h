#pragma once
// The state of a session's connection as the clients, the controllers and the windows pass it
// around. The names are the texts a status carries across the controllers' `status_changed`
// signal; only `session_state_name` writes them and only `session_state_from_name` reads them.

#include <optional>
#include <string_view>

namespace brivane {

enum class SessionState {
    connecting,
    connected,
    retrying,
    disconnected,
    error,
    budget, // stopped at the spending limit (controllers only)
};

[[nodiscard]] const char* session_state_name(SessionState state);
// Empty for a text that names no state.
[[nodiscard]] std::optional<SessionState> session_state_from_name(std::string_view name);

} // namespace brivane
