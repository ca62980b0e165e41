#pragma once
// Files on Windows through the wide API: whole-file writes into new files under random names, and
// the owner-only, size-rotated log file. Owner-only files get an access list that grants the
// current user alone full access and inherits nothing from the folder, in place before the first
// byte is written.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brivane {

// Creates a new file whose name is `beside`'s with a random suffix ("<name>.<32 hex digits>"), in
// `beside`'s folder, writes `bytes`, flushes them to disk and closes it; returns its path. The file
// is created with CREATE_NEW: an existing file or a link under the chosen name is never opened
// (another random name is tried instead). Throws FileError (atomic_file.h) with the system's
// explanation on failure; nothing is left behind then.
[[nodiscard]] std::filesystem::path write_new_windows_file(
    const std::filesystem::path& beside, std::string_view bytes, bool owner_only);

// The program's log file: appended to through the wide API, readable by other programs meanwhile,
// owner-only (a file left by an earlier version is restricted when it is opened), and rotated by
// size: a record that would take the file past `max_bytes` first moves it to "<stem>.1<ext>"
// (the older ones to .2, .3, ... keeping `backups` of them) and starts a new file.
class WindowsLogFile {
public:
    // Null, with the system's reason in `error`, when the file cannot be opened or restricted.
    [[nodiscard]] static std::unique_ptr<WindowsLogFile> open(
        const std::filesystem::path& path, std::size_t max_bytes, std::size_t backups, std::string* error);
    ~WindowsLogFile();
    WindowsLogFile(const WindowsLogFile&) = delete;
    WindowsLogFile& operator=(const WindowsLogFile&) = delete;

    // Appends one record whole, rotating first when needed; the record is handed to the system
    // at once (nothing is buffered here). False when it could not be written.
    bool write(std::string_view record);

    // The name of the index-th older file ("ai_brivane.log", 2 -> "ai_brivane.2.log").
    [[nodiscard]] static std::filesystem::path rotated_name(const std::filesystem::path& path, std::size_t index);

private:
    WindowsLogFile(std::filesystem::path path, std::size_t max_bytes, std::size_t backups);
    bool _open(std::string* error);
    void _rotate();

    std::filesystem::path m_path;
    std::size_t m_max_bytes;
    std::size_t m_backups;
    void* m_file = nullptr;
    unsigned long long m_size = 0;
};

} // namespace brivane
