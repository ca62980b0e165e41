#pragma once
// Notes about how the connection layer was set up (an override, an extra trusted certificate) go
// into the program's log once per process, not at every connection attempt.

#include <string_view>

namespace brivane {

// Writes `line` into the program's log (at info level) unless the same line was written before.
void log_once(std::string_view line);

} // namespace brivane
