#include "common/windows_files.h"

#include "common/atomic_file.h"
#include "common/windows_api.h"
#include "common/windows_text.h"

#include <aclapi.h>
#include <share.h>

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

} // namespace

void write_windows_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only)
{
    OwnerOnlyAccess access;
    if (owner_only) {
        if (const DWORD error = access.build(); error != 0) {
            fail("cannot restrict", path, error);
        }
    }
    const DWORD rights = GENERIC_WRITE | (owner_only ? WRITE_DAC : 0);
    HANDLE created = CreateFileW(path.c_str(), rights, 0, owner_only ? access.attributes() : nullptr, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD create_result = GetLastError(); // ERROR_ALREADY_EXISTS when an old file was truncated
    OwnedHandle file(created);
    if (!file.is_valid()) {
        fail("cannot create", path, create_result);
    }
    // A file left behind by an earlier run keeps its old access list; restrict it first.
    if (owner_only && create_result == ERROR_ALREADY_EXISTS) {
        if (const DWORD error = access.apply(file.get()); error != ERROR_SUCCESS) {
            fail("cannot restrict", path, error);
        }
    }

    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1U << 30));
        DWORD done = 0;
        if (!WriteFile(file.get(), bytes.data() + written, chunk, &done, nullptr)) {
            fail("cannot write", path, GetLastError());
        }
        if (done == 0) {
            fail("cannot write", path, ERROR_WRITE_FAULT);
        }
        written += done;
    }
    if (!FlushFileBuffers(file.get())) {
        fail("cannot flush", path, GetLastError());
    }
    if (!file.close()) {
        fail("cannot close", path, GetLastError());
    }
}

std::FILE* open_windows_append_file(const std::filesystem::path& path)
{
    return _wfsopen(path.c_str(), L"ab", _SH_DENYNO);
}

} // namespace brivane
