#pragma once
// What the fuzz targets share: a scratch folder that lives as long as the process, and a check
// that stops the run with a message (libFuzzer keeps the input as a crash; the replay test fails).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brivane::fuzz {

// A private folder for files a target writes, made on first use and removed at exit.
const std::filesystem::path& scratch_folder();

// Writes `bytes` to `path`, replacing it.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

[[noreturn]] void fail(const char* what);

// Names the stored input being replayed, so that a failed check says which file it was.
void set_replayed_input(std::string name);

inline void require(bool condition, const char* what)
{
    if (!condition) {
        fail(what);
    }
}

// Checks a text the program would show or log: valid UTF-8, at most `max_chars` characters, and
// free of `key`.
void check_report(const std::string& text, std::string_view key, std::size_t max_chars);

// Hands `input` to `frame` one line at a time (a server's frames, one a line; the last line may be
// empty).
void for_each_line(std::string_view input, const std::function<void(std::string)>& frame);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

} // namespace brivane::fuzz
