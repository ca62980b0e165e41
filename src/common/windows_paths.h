#pragma once
// Paths that only the wide Windows APIs give without loss.

#include <filesystem>
#include <optional>
#include <string_view>

namespace brivane {

// The full path of the running executable (GetModuleFileNameW), however long; empty on failure.
[[nodiscard]] std::filesystem::path windows_module_path();

// An environment variable read as UTF-16, so that a folder name outside the ANSI code page
// survives. Absent when the variable is not set or is empty.
[[nodiscard]] std::optional<std::filesystem::path> windows_environment_path(std::string_view name);

} // namespace brivane
