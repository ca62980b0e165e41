#pragma once
// Environment variables that send a connection elsewhere or trust another certificate authority
// are meant for tests and diagnostics. A player who has one set without knowing it should see it
// in the window, not only in the log.

#include <initializer_list>
#include <string>
#include <vector>

namespace brivane {

// The names among `variables` that are set to something other than an empty text.
[[nodiscard]] std::vector<std::string> overrides_in_effect(std::initializer_list<const char*> variables);

// The window's notice naming them; empty when `in_effect` is empty.
[[nodiscard]] std::string override_notice(const std::vector<std::string>& in_effect);

} // namespace brivane
