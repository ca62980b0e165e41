/*
 * Keeps one restore token per folder in a single file. load reads at most MAX_FILE_BYTES, strips
 * trailing line breaks and returns the text only if it passes is_plausible_restore_token. save
 * runs the same check before writing token plus newline through a temporary file with owner-only
 * access. drop removes the file. With an empty folder all three do nothing and report success.
 */
#include "capture/screencast_token_file.h"

#include "common/atomic_file.h"

#include <algorithm>
#include <system_error>

namespace brivane {

namespace {

constexpr std::size_t MAX_TOKEN_CHARS = 256;
constexpr std::size_t MAX_FILE_BYTES = 1024;

} // namespace

bool is_plausible_restore_token(const std::string& token)
{
    // Space, DEL and control characters fail the range test. Bytes of 0x80 and above fail it
    // whether char is signed (negative, so not above ' ') or unsigned (not below 0x7f).
    return !token.empty() && token.size() <= MAX_TOKEN_CHARS
        && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

ScreenCastTokenFile::ScreenCastTokenFile(std::filesystem::path folder)
    : m_folder(std::move(folder))
{
}

std::filesystem::path ScreenCastTokenFile::path() const
{
    return m_folder.empty() ? std::filesystem::path() : m_folder / SCREENCAST_TOKEN_FILE;
}

std::string ScreenCastTokenFile::load() const
{
    if (m_folder.empty()) {
        return {};
    }
    std::string bytes;
    // Any read result other than ReadProblem::none (for example a missing or oversized file)
    // yields no token.
    if (read_regular_file(path(), MAX_FILE_BYTES, bytes) != ReadProblem::none) {
        return {};
    }
    // Removes the "\n" that save appends, and a "\r\n" as well. A line break inside the text still
    // fails the check below.
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) {
        bytes.pop_back();
    }
    return is_plausible_restore_token(bytes) ? bytes : std::string();
}

bool ScreenCastTokenFile::save(const std::string& token, std::string& error) const
{
    if (m_folder.empty()) {
        return true;
    }
    // Checking here means that whatever save writes, load accepts again.
    if (!is_plausible_restore_token(token)) {
        error = "the portal's restore token is not a plain token";
        return false;
    }
    try {
        const std::filesystem::path target = path();
        std::filesystem::path temp = target;
        // The temporary file sits beside the target as "<path>.tmp".
        temp += ".tmp";
        write_file_atomically(target, temp, token + "\n", FileAccess::OwnerOnly);
        return true;
    } catch (const FileError& failure) {
        error = failure.what();
        return false;
    }
}

bool ScreenCastTokenFile::drop(std::string& error) const
{
    if (m_folder.empty()) {
        return true;
    }
    std::error_code ec;
    // The error_code overload returns false for a missing file without setting ec, so dropping an
    // absent token succeeds.
    std::filesystem::remove(path(), ec);
    if (ec) {
        error = "cannot remove " + path().string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace brivane
