#pragma once

#include <string_view>

namespace brivane {

// Names the calling thread (UTF-8) for debuggers, crash dumps and profilers with
// SetThreadDescription. Does nothing where the system lacks it (before Windows 10 1607).
void set_windows_thread_name(std::string_view name);

} // namespace brivane
