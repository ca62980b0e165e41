#pragma once

#include <filesystem>

namespace brivane {

// The folder that holds every user-editable file: the executable's folder with links resolved,
// or the folder named by the environment variable AI_BRIVANE_HOME when it is set and not empty.
// Always absolute.
[[nodiscard]] std::filesystem::path application_root();

// The executable's own folder, links resolved (empty when it cannot be found).
[[nodiscard]] std::filesystem::path executable_folder();

} // namespace brivane
