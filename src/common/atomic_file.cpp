#include "common/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include "common/windows_files.h"
#include "common/windows_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brivane {

namespace {

std::string display_path(const std::filesystem::path& path)
{
#ifdef _WIN32
    return path_to_utf8(path);
#else
    return path.string();
#endif
}

std::string error_text(const std::error_code& ec)
{
#ifdef _WIN32
    // The system category's message is in the ANSI code page there; ask for UTF-8.
    return windows_error_text(static_cast<unsigned long>(ec.value()));
#else
    return ec.message();
#endif
}

#ifndef _WIN32
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error_number)
{
    throw FileError(what + " " + display_path(path) + ": " + std::generic_category().message(error_number));
}
#endif

#ifndef _WIN32
// Creates `path` as a new regular file. Whatever already has that name (a temporary file left by
// an interrupted write, or a link planted to catch a key) is removed as a name first: the file
// is never opened through a link, nor written with an earlier owner's permissions.
int create_new_file(const std::filesystem::path& path, mode_t mode)
{
    constexpr int ATTEMPTS = 3;
    int error_number = EEXIST;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            return fd;
        }
        error_number = errno;
        if (error_number != EEXIST) {
            break;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error_number = errno;
            break;
        }
    }
    fail("cannot create", path, error_number);
}

// Makes the rename itself durable: without it a crash soon after a save can bring back the old
// file, or an empty folder entry on some file systems. Best effort: a file system that cannot
// flush a folder has already done what it can.
void flush_folder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

void write_posix(const std::filesystem::path& temp_path, std::string_view bytes, FileAccess access)
{
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    const int fd = create_new_file(temp_path, mode);
    // The umask may take bits away but must not leave an owner-only file readable by others.
    if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) {
        const int error_number = errno;
        ::close(fd);
        fail("cannot restrict", temp_path, error_number);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error_number = errno;
            ::close(fd);
            fail("cannot write", temp_path, error_number);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error_number = errno;
        ::close(fd);
        fail("cannot flush", temp_path, error_number);
    }
    if (::close(fd) != 0) {
        fail("cannot close", temp_path, errno);
    }
}
#endif

} // namespace

void write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp_path,
    std::string_view bytes, FileAccess access)
{
    std::error_code ec;
    const auto folder = target.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            throw FileError("cannot create folder " + display_path(folder) + ": " + error_text(ec));
        }
    }
#ifdef _WIN32
    write_windows_file(temp_path, bytes, access == FileAccess::OwnerOnly);
#else
    write_posix(temp_path, bytes, access);
#endif
    std::filesystem::rename(temp_path, target, ec);
    if (ec) {
        throw FileError("cannot replace " + display_path(target) + ": " + error_text(ec));
    }
#ifndef _WIN32
    flush_folder(folder);
#endif
}

bool read_whole_file(const std::filesystem::path& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        return false;
    }
    bytes = std::move(buffer).str();
    return true;
}

} // namespace brivane
