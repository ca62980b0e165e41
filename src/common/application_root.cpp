/*
 * Finds the folder that holds the program's files: a non-empty AI_BRIVANE_HOME made absolute and
 * normalized, otherwise the executable's folder with links resolved, otherwise the working
 * directory. executable_folder is also the fallback step inside application_root.
 */
#include "common/application_root.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include "common/windows_paths.h"
#endif

namespace brivane {

std::filesystem::path executable_folder()
{
    std::error_code ec;
#ifdef _WIN32
    const std::filesystem::path exe = windows_module_path();
#else
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    // On Windows `ec` is never set, so only an empty module path returns empty there.
    if (ec || exe.empty()) {
        return {};
    }
    auto resolved = std::filesystem::weakly_canonical(exe, ec);
    // If resolving links fails, the unresolved path's parent is still used.
    return (ec ? exe : resolved).parent_path();
}

std::filesystem::path application_root()
{
    std::error_code ec;
#ifdef _WIN32
    // The wide-character environment keeps non-ASCII folder names intact.
    const std::optional<std::filesystem::path> home = windows_environment_path("AI_BRIVANE_HOME");
#else
    std::optional<std::filesystem::path> home;
    if (const char* value = std::getenv("AI_BRIVANE_HOME"); value != nullptr) {
        home = std::filesystem::path(value);
    }
#endif
    if (home && !home->empty()) {
        const auto absolute = std::filesystem::absolute(*home, ec);
        // When making it absolute fails, the value is returned exactly as set.
        return ec ? *home : absolute.lexically_normal();
    }
    auto folder = executable_folder();
    if (folder.empty()) {
        folder = std::filesystem::current_path(ec);
    }
    return folder;
}

} // namespace brivane
