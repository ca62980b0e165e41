#pragma once
// Whole-file writes that replace the target in one step: the bytes go to a temporary file in the
// same folder, are flushed to disk, and the temporary file is renamed over the target (and the
// folder flushed, so the rename survives a crash). The temporary file is always created afresh:
// on Linux anything already under its name, a link included, is removed first and never written
// through; on Windows it gets a random name beside the one given and is created only if nothing
// has that name (CREATE_NEW). A failed write leaves the target as it was (on Linux the temporary
// file may remain; on Windows it is removed).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brivane {

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class FileAccess {
    Default, // the usual permissions for new files (umask applies)
    OwnerOnly, // only the current user may read and write (0600; a current-user ACL on Windows)
};

// Writes `bytes` to `temp_path`, then renames it over `target`. Creates missing parent folders of
// the target. With OwnerOnly, the temporary file has its restricted access before any byte is
// written. Throws FileError with the system's explanation on failure.
void write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp_path,
    std::string_view bytes, FileAccess access = FileAccess::Default);

// Reads a whole file. Returns false when it does not exist or cannot be read.
[[nodiscard]] bool read_whole_file(const std::filesystem::path& path, std::string& bytes);

// Why a bounded read gave no bytes.
enum class ReadProblem {
    none,
    missing, // nothing has that name
    not_regular, // a folder, FIFO, device or socket: never opened for reading
    too_large, // the file holds the limit or more
    unreadable, // the system refused (permissions, an I/O error)
};

// Reads a regular file smaller than `limit_bytes` whole; nothing else is read. A FIFO or device
// under the name is never waited on, and a file that grows past the limit while it is read is
// refused. `error` receives the system's explanation for `unreadable`.
[[nodiscard]] ReadProblem read_regular_file(
    const std::filesystem::path& path, std::size_t limit_bytes, std::string& bytes, std::string* error = nullptr);

} // namespace brivane
