#pragma once
// Where a provider connects: its service's URL, or the one an environment variable points at (a
// local test server, a proxy). The key travels over that connection, so an override must keep it
// private: "wss" (or "https") to any host, plain "ws" (or "http") only to this computer.

#include <string>
#include <string_view>

namespace brivane {

struct ServiceEndpoint {
    std::string url; // empty when the override is refused
    std::string refusal; // why the override is refused; empty when `url` is set
};

// `default_url` with its scheme, host and port replaced by those of the URL in the environment
// variable `override_variable`, when it is set and not empty; path and query stay. An override
// that is not a URL, has another scheme, or asks for "ws" to a host other than a loopback address
// (127.0.0.0/8, ::1, "localhost") is refused. For an "https" service the same holds with "https"
// and "http" in place of "wss" and "ws". An accepted override is noted in the log once.
[[nodiscard]] ServiceEndpoint endpoint_with_override(std::string_view default_url, const char* override_variable);

// Whether `host` (as a URL holds it) names this computer: 127.0.0.0/8, ::1 or "localhost".
[[nodiscard]] bool is_loopback_host(std::string_view host);

} // namespace brivane
