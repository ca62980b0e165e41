#pragma once
// What the two stacks' settings stores share: reading and writing a settings JSON file, and the
// key file with its environment variable. Each store supplies its own names and messages.

#include "common/converters.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace brivane {

// What a store found in its settings file.
struct SettingsFileContent {
    Json value; // the file's top-level object; null when there is none to read settings from
    std::string notice; // empty, or one log line: the file could not be used and was kept aside
};

// Settings files and ledgers are small: a file of this size or more is not read.
inline constexpr std::size_t SETTINGS_FILE_LIMIT_BYTES = 1024U * 1024U;

// Reads a settings file; never throws. A missing file gives null. A number beyond the range of a
// double reads as ±infinity, so only its own field is affected. A file whose content gives no
// settings at all (not valid UTF-8, not JSON, not a JSON object) also gives null, but is first
// copied to "<name>.bad" beside it (replacing an older copy), so that the defaults written at the
// next save do not destroy what the user had; `notice` says so. Only a regular file smaller than
// SETTINGS_FILE_LIMIT_BYTES is read: anything else under the name (a FIFO, a device, a folder, a
// huge file) gives null and is moved aside to "<name>.bad" unread; a file the system refuses to
// read gives null and stays. Each of these says so in `notice`, whose ending names what is used
// instead: `fallback` ("the default settings are used").
[[nodiscard]] SettingsFileContent read_settings_file(
    const std::filesystem::path& path, std::string_view fallback = "the default settings are used");

// A settings file's bytes: two-space indentation, non-ASCII characters unescaped, floating
// numbers with a fractional part, one line feed after the closing brace.
[[nodiscard]] std::string settings_file_bytes(const Json& value);

// The key for `variable`: the environment variable, trimmed, when it is not empty; otherwise the
// first `variable=` line of `key_file` (trimmed, then stripped of surrounding quote characters);
// otherwise empty. Never throws.
[[nodiscard]] std::string read_api_key(std::string_view variable, const std::filesystem::path& key_file);

// The trimmed key when it may be stored. Throws std::invalid_argument with `missing_message`
// for an empty key and with `invalid_message` for one longer than 512 characters or holding white
// space, a control character or "=".
[[nodiscard]] std::string checked_api_key(
    std::string_view key, std::string_view missing_message, std::string_view invalid_message);

// Writes the two-line key file (comment line, `variable=key`) owner-only through `temp_path`.
// Throws FileError.
void write_key_file(const std::filesystem::path& key_file, const std::filesystem::path& temp_path,
    std::string_view comment_line, std::string_view variable, std::string_view key);

} // namespace brivane
