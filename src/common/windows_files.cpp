#include "common/windows_files.h"

#include "common/atomic_file.h"
#include "common/windows_api.h"
#include "common/windows_text.h"

#include <aclapi.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace brivane {

namespace {

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle)
        : m_handle(handle)
    {
    }
    ~OwnedHandle() { close(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    [[nodiscard]] HANDLE get() const { return m_handle; }
    [[nodiscard]] bool is_valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }

    // Gives up ownership without closing.
    HANDLE release()
    {
        const HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }

    // Returns false when closing failed (for a file: buffered data may not have been written).
    bool close()
    {
        const bool ok = !is_valid() || CloseHandle(m_handle) != 0;
        m_handle = nullptr;
        return ok;
    }

private:
    HANDLE m_handle;
};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, DWORD error)
{
    throw FileError(what + " " + path_to_utf8(path) + ": " + windows_error_text(error));
}

// An access list with a single entry, full access for the user the process runs as. The security
// descriptor marks it protected so that the folder's inheritable entries are not merged in.
class OwnerOnlyAccess {
public:
    // Returns 0 or the Windows error that prevented building it.
    DWORD build()
    {
        HANDLE raw_token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
            return GetLastError();
        }
        const OwnedHandle token(raw_token);
        DWORD size = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        if (size == 0) {
            return GetLastError();
        }
        m_token_user.resize(size);
        if (!GetTokenInformation(token.get(), TokenUser, m_token_user.data(), size, &size)) {
            return GetLastError();
        }
        const PSID user = reinterpret_cast<const TOKEN_USER*>(m_token_user.data())->User.Sid;

        const DWORD acl_size
            = (sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user) + 3) & ~DWORD { 3 };
        m_acl.assign(acl_size, 0);
        if (!InitializeAcl(acl(), acl_size, ACL_REVISION)
            || !AddAccessAllowedAce(acl(), ACL_REVISION, GENERIC_ALL, user)) {
            return GetLastError();
        }
        if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION)
            || !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl(), FALSE)
            || !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return GetLastError();
        }
        m_attributes.nLength = sizeof(m_attributes);
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
        return 0;
    }

    [[nodiscard]] PACL acl() { return reinterpret_cast<PACL>(m_acl.data()); }
    [[nodiscard]] SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

    // For a file that existed before: CreateFileW keeps an existing file's access list, so it is
    // replaced on the open handle before anything is written.
    DWORD apply(HANDLE file)
    {
        return SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
            nullptr, nullptr, acl(), nullptr);
    }

private:
    std::vector<std::uint8_t> m_token_user;
    std::vector<std::uint8_t> m_acl; // DWORD-aligned by the vector's allocation
    SECURITY_DESCRIPTOR m_descriptor {};
    SECURITY_ATTRIBUTES m_attributes {};
};

// 32 hex digits from the system's random source; empty when it gives none.
std::wstring random_suffix()
{
    std::uint8_t bytes[16] {};
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        return {};
    }
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

void write_all(HANDLE file, const std::filesystem::path& path, std::string_view bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1U << 30));
        DWORD done = 0;
        if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr)) {
            fail("cannot write", path, GetLastError());
        }
        if (done == 0) {
            fail("cannot write", path, ERROR_WRITE_FAULT);
        }
        written += done;
    }
}

} // namespace

std::filesystem::path write_new_windows_file(const std::filesystem::path& beside, std::string_view bytes, bool owner_only)
{
    OwnerOnlyAccess access;
    if (owner_only) {
        if (const DWORD error = access.build(); error != 0) {
            fail("cannot restrict", beside, error);
        }
    }
    constexpr int ATTEMPTS = 8;
    std::filesystem::path path;
    HANDLE created = INVALID_HANDLE_VALUE;
    DWORD create_result = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < ATTEMPTS && created == INVALID_HANDLE_VALUE; ++attempt) {
        const std::wstring suffix = random_suffix();
        if (suffix.empty()) {
            fail("cannot name a temporary file beside", beside, ERROR_GEN_FAILURE);
        }
        path = beside;
        path += L"." + suffix;
        // CREATE_NEW opens nothing that exists, a planted link included.
        created = CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only ? access.attributes() : nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_NORMAL, nullptr);
        create_result = GetLastError();
        if (created == INVALID_HANDLE_VALUE && create_result != ERROR_FILE_EXISTS
            && create_result != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    OwnedHandle file(created);
    if (!file.is_valid()) {
        fail("cannot create", path, create_result);
    }
    try {
        write_all(file.get(), path, bytes);
        if (!FlushFileBuffers(file.get())) {
            fail("cannot flush", path, GetLastError());
        }
        if (!file.close()) {
            fail("cannot close", path, GetLastError());
        }
    } catch (const FileError&) {
        file.close();
        DeleteFileW(path.c_str());
        throw;
    }
    return path;
}

WindowsLogFile::WindowsLogFile(std::filesystem::path path, std::size_t max_bytes, std::size_t backups)
    : m_path(std::move(path))
    , m_max_bytes(max_bytes)
    , m_backups(backups)
{
}

WindowsLogFile::~WindowsLogFile()
{
    if (m_file != nullptr) {
        CloseHandle(m_file);
    }
}

std::unique_ptr<WindowsLogFile> WindowsLogFile::open(
    const std::filesystem::path& path, std::size_t max_bytes, std::size_t backups, std::string* error)
{
    std::unique_ptr<WindowsLogFile> log(new WindowsLogFile(path, max_bytes, backups));
    if (!log->_open(error)) {
        return nullptr;
    }
    return log;
}

std::filesystem::path WindowsLogFile::rotated_name(const std::filesystem::path& path, std::size_t index)
{
    if (index == 0) {
        return path;
    }
    std::filesystem::path name = path.parent_path() / path.stem();
    name += L"." + std::to_wstring(index);
    name += path.extension();
    return name;
}

bool WindowsLogFile::_open(std::string* error)
{
    OwnerOnlyAccess access;
    if (const DWORD code = access.build(); code != 0) {
        if (error != nullptr) {
            *error = "cannot build its access list: " + windows_error_text(code);
        }
        return false;
    }
    const HANDLE created = CreateFileW(m_path.c_str(), FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, access.attributes(), OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD create_result = GetLastError();
    OwnedHandle file(created);
    if (!file.is_valid()) {
        if (error != nullptr) {
            *error = windows_error_text(create_result);
        }
        return false;
    }
    // The log of an earlier version kept its folder's access list: the log holds private talk.
    if (create_result == ERROR_ALREADY_EXISTS) {
        if (const DWORD code = access.apply(file.get()); code != ERROR_SUCCESS) {
            if (error != nullptr) {
                *error = "cannot restrict it to you alone: " + windows_error_text(code);
            }
            return false;
        }
    }
    LARGE_INTEGER size {};
    m_size = GetFileSizeEx(file.get(), &size) ? static_cast<unsigned long long>(size.QuadPart) : 0;
    m_file = file.release();
    return true;
}

void WindowsLogFile::_rotate()
{
    CloseHandle(m_file);
    m_file = nullptr;
    // The oldest goes; each older file moves one place back; the current one becomes .1.
    DeleteFileW(rotated_name(m_path, m_backups).c_str());
    for (std::size_t index = m_backups; index >= 1; --index) {
        MoveFileExW(rotated_name(m_path, index - 1).c_str(), rotated_name(m_path, index).c_str(),
            MOVEFILE_REPLACE_EXISTING);
    }
    // When the move failed (another program has the file open without sharing its deletion), the
    // records go on into the same file rather than nowhere.
    (void)_open(nullptr);
}

bool WindowsLogFile::write(std::string_view record)
{
    if (m_file != nullptr && m_size > 0 && m_size + record.size() > m_max_bytes) {
        _rotate();
    }
    if (m_file == nullptr) {
        return false;
    }
    try {
        write_all(m_file, m_path, record);
    } catch (const FileError&) {
        return false;
    }
    m_size += record.size();
    return true;
}

} // namespace brivane
