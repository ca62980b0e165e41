#pragma once
// What the fuzz targets share: a scratch folder that lives as long as the process, and a check
// that stops the run with a message (libFuzzer keeps the input as a crash; the replay test fails).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brivane::fuzz {

// A private folder for files a target writes, made on first use and removed at exit.
const std::filesystem::path& scratch_folder();

// Writes `bytes` to `path`, replacing it.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

[[noreturn]] void fail(const char* what);

inline void require(bool condition, const char* what)
{
    if (!condition) {
        fail(what);
    }
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

} // namespace brivane::fuzz
