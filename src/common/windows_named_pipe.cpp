#include "common/windows_named_pipe.h"

#include "common/windows_api.h"
#include "common/windows_text.h"

#include <sddl.h>

#include <cstdint>
#include <vector>

namespace brivane {

namespace {

constexpr DWORD PIPE_BUFFER_BYTES = 4096;

// The token's user, read into `buffer`; null on failure.
PSID current_user(std::vector<std::uint8_t>& buffer)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return nullptr;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    const bool read = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return read ? reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

} // namespace

std::string current_user_sid_text()
{
    std::vector<std::uint8_t> buffer;
    const PSID user = current_user(buffer);
    wchar_t* text = nullptr;
    if (user == nullptr || !ConvertSidToStringSidW(user, &text)) {
        return {};
    }
    std::string result = wide_to_utf8(text);
    LocalFree(text);
    return result;
}

std::unique_ptr<FirstPipeInstance> FirstPipeInstance::claim(const std::wstring& pipe_name, std::string* error)
{
    auto fail = [error](const std::string& why, DWORD code) {
        if (error != nullptr) {
            *error = why + ": " + windows_error_text(code);
        }
        return nullptr;
    };
    // Any instance under the name, free or busy, is another program's. FILE_FLAG_FIRST_PIPE_INSTANCE
    // below closes the gap between this look and the creation (Wine does not enforce that flag,
    // so there this look is the whole check).
    if (WaitNamedPipeW(pipe_name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
        return fail("another program already uses this name", ERROR_ACCESS_DENIED);
    }
    // The current user alone, with full access ("D:P(A;;GA;;;<sid>)").
    const std::string sid = current_user_sid_text();
    if (sid.empty()) {
        return fail("cannot read the user's SID", GetLastError());
    }
    const std::wstring sddl = L"D:P(A;;GA;;;" + utf8_to_wide(sid) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return fail("cannot build the pipe's access list", GetLastError());
    }
    SECURITY_ATTRIBUTES attributes { sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE };
    // The same pipe type and instance limit as Qt's further instances of the name.
    const HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_BYTES,
        PIPE_BUFFER_BYTES, 0, &attributes);
    const DWORD created = GetLastError();
    LocalFree(descriptor);
    if (server == INVALID_HANDLE_VALUE) {
        return fail(created == ERROR_ACCESS_DENIED ? "another program already uses this name"
                                                   : "cannot make the pipe",
            created);
    }
    // The only instance so far, so this connection is to it.
    const HANDLE client
        = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        CloseHandle(server);
        return fail("cannot occupy the pipe's first instance", code);
    }
    return std::unique_ptr<FirstPipeInstance>(new FirstPipeInstance(server, client));
}

FirstPipeInstance::FirstPipeInstance(void* server, void* client)
    : m_server(server)
    , m_client(client)
{
}

FirstPipeInstance::~FirstPipeInstance()
{
    CloseHandle(m_client);
    CloseHandle(m_server);
}

unsigned long pipe_server_process_id(void* pipe)
{
    ULONG process = 0;
    return GetNamedPipeServerProcessId(pipe, &process) ? process : 0;
}

} // namespace brivane
