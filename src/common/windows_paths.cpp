#include "common/windows_paths.h"

#include "common/windows_api.h"
#include "common/windows_text.h"

#include <string>

namespace brivane {

std::filesystem::path windows_module_path()
{
    // MAX_PATH first; long-path-aware systems may need more, so grow until the name fits.
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= 32768) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) {
            return {};
        }
        if (length < size) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

std::optional<std::filesystem::path> windows_environment_path(std::string_view name)
{
    const std::wstring wide_name = utf8_to_wide(name);
    if (wide_name.empty()) {
        return std::nullopt;
    }
    std::wstring value;
    DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    // The value may change between the two calls; try again with the new size.
    while (needed > 0) {
        value.resize(needed);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
        if (length < needed) {
            value.resize(length);
            break;
        }
        needed = length;
    }
    if (value.empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

} // namespace brivane
