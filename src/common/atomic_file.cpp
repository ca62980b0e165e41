#include "common/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include "common/windows_api.h"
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
    // A new file under a random name beside `temp_path`: nothing already there is opened.
    const std::filesystem::path written = write_new_windows_file(temp_path, bytes, access == FileAccess::OwnerOnly);
    std::filesystem::rename(written, target, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(written, ignored);
        throw FileError("cannot replace " + display_path(target) + ": " + error_text(ec));
    }
#else
    write_posix(temp_path, bytes, access);
    std::filesystem::rename(temp_path, target, ec);
    if (ec) {
        throw FileError("cannot replace " + display_path(target) + ": " + error_text(ec));
    }
#endif
#ifndef _WIN32
    flush_folder(folder);
#endif
}

#ifdef _WIN32
ReadProblem read_regular_file(
    const std::filesystem::path& path, std::size_t limit_bytes, std::string& bytes, std::string* error)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return ReadProblem::missing;
        }
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ReadProblem::not_regular;
    }
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return ReadProblem::missing;
        }
        if (error != nullptr) {
            *error = windows_error_text(code);
        }
        return ReadProblem::unreadable;
    }
    ReadProblem problem = ReadProblem::none;
    LARGE_INTEGER size {};
    std::string read;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        problem = ReadProblem::not_regular; // a pipe or a console: never waited on
    } else if (!GetFileSizeEx(file, &size)) {
        problem = ReadProblem::unreadable;
    } else if (static_cast<unsigned long long>(size.QuadPart) >= limit_bytes) {
        problem = ReadProblem::too_large;
    } else {
        std::string buffer(limit_bytes, '\0');
        DWORD done = 0;
        while (problem == ReadProblem::none && read.size() < limit_bytes) {
            const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 20));
            if (!ReadFile(file, buffer.data(), wanted, &done, nullptr)) {
                problem = ReadProblem::unreadable;
            } else if (done == 0) {
                break;
            } else {
                read.append(buffer.data(), done);
            }
        }
        if (problem == ReadProblem::none && read.size() >= limit_bytes) {
            problem = ReadProblem::too_large;
        }
    }
    if (problem == ReadProblem::unreadable && error != nullptr) {
        *error = windows_error_text(GetLastError());
    }
    CloseHandle(file);
    if (problem == ReadProblem::none) {
        bytes = std::move(read);
    }
    return problem;
}
#else
ReadProblem read_regular_file(
    const std::filesystem::path& path, std::size_t limit_bytes, std::string& bytes, std::string* error)
{
    // Non-blocking, so that opening a FIFO nobody writes to returns at once; the type is checked on
    // the open descriptor, so nothing can be swapped in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return ReadProblem::missing;
        }
        if (errno == ENXIO) {
            return ReadProblem::not_regular; // a socket, or a device without its driver
        }
        if (error != nullptr) {
            *error = std::generic_category().message(errno);
        }
        return ReadProblem::unreadable;
    }
    struct stat status {};
    ReadProblem problem = ReadProblem::none;
    std::string read;
    int error_number = 0;
    if (::fstat(fd, &status) != 0) {
        problem = ReadProblem::unreadable;
        error_number = errno;
    } else if (!S_ISREG(status.st_mode)) {
        problem = ReadProblem::not_regular;
    } else if (static_cast<unsigned long long>(status.st_size) >= limit_bytes) {
        problem = ReadProblem::too_large;
    } else {
        std::string buffer(std::min<std::size_t>(limit_bytes, 1U << 16), '\0');
        while (read.size() < limit_bytes) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                problem = ReadProblem::unreadable;
                error_number = errno;
                break;
            }
            if (n == 0) {
                break;
            }
            read.append(buffer.data(), static_cast<std::size_t>(n));
        }
        if (problem == ReadProblem::none && read.size() >= limit_bytes) {
            problem = ReadProblem::too_large; // it grew while it was read
        }
    }
    ::close(fd);
    if (problem == ReadProblem::unreadable && error != nullptr) {
        *error = std::generic_category().message(error_number);
    }
    if (problem == ReadProblem::none) {
        bytes = std::move(read);
    }
    return problem;
}
#endif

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
