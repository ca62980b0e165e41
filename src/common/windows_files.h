#pragma once
// Whole-file writes on Windows through the wide API, with an owner-only access list when asked.

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace brivane {

// Creates or truncates `path`, writes `bytes`, flushes them to disk and closes the file. With
// `owner_only`, the file's access list grants the current user alone full access and inherits
// nothing from the folder; it is in place before the first byte is written (set at creation, or
// replaced at once when an earlier file of that name is reused). Throws FileError (atomic_file.h)
// with the system's explanation on failure.
void write_windows_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only);

// Opens `path` for appending in binary mode through the wide API, letting other programs read and
// write it meanwhile. Returns nullptr on failure.
[[nodiscard]] std::FILE* open_windows_append_file(const std::filesystem::path& path);

} // namespace brivane
