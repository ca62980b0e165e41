#pragma once

#include <string_view>

namespace brivane {

// Names the calling thread for debuggers and tools (Linux keeps the first 15 bytes).
void set_current_thread_name(std::string_view name);

} // namespace brivane
