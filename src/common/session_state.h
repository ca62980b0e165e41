#pragma once
// The state of a session's connection as the clients, the controllers and the windows pass it
// around, across threads through the controllers' `status_changed` signal as well.
// `session_state_name` writes the name a log or a test shows.

namespace brivane {

enum class SessionState {
    connecting,
    connected,
    retrying,
    disconnected,
    error,
    budget, // stopped at the spending limit (controllers only)
    stopping, // the player stopped the session and its services are being let go (controllers only)
};

[[nodiscard]] const char* session_state_name(SessionState state);

} // namespace brivane
