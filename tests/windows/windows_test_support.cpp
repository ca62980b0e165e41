#include "windows_test_support.h"

#include "common/windows_text.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace brivane::windows_test {

namespace {

std::wstring sid_text(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return {};
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
}

std::filesystem::path scratch_root()
{
    std::error_code ec;
    return std::filesystem::temp_directory_path(ec) / (L"brivane テスト " + std::to_wstring(GetCurrentProcessId()));
}

} // namespace

ScratchFolder::ScratchFolder(const std::wstring& name)
    : m_path(scratch_root() / name)
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    std::filesystem::create_directories(m_path, ec);
    EXPECT_FALSE(ec) << "cannot create " << path_to_utf8(m_path) << ": " << ec.message();
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    std::filesystem::remove(scratch_root(), ec); // only once it is empty
}

AccessList read_access_list(const std::filesystem::path& path)
{
    AccessList list;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetNamedSecurityInfoW(
        path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        ADD_FAILURE() << "cannot read the access list of " << path_to_utf8(path) << ": " << windows_error_text(result);
        return list;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        list.protected_from_inheritance = (control & SE_DACL_PROTECTED) != 0;
    }
    list.present = dacl != nullptr;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        AccessEntry entry;
        entry.type = header->AceType;
        entry.flags = header->AceFlags;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            // Both kinds share this layout: header, mask, then the SID.
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
            entry.mask = allowed->Mask;
            entry.sid = sid_text(&allowed->SidStart);
        }
        list.entries.push_back(entry);
    }
    LocalFree(descriptor);
    return list;
}

std::string describe(const AccessList& list)
{
    if (!list.present) {
        return "no access list";
    }
    std::string text = list.protected_from_inheritance ? "protected" : "not protected";
    for (const AccessEntry& entry : list.entries) {
        char head[64];
        std::snprintf(head, sizeof head, "; %s%s 0x%lx ", entry.type == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "other",
            (entry.flags & INHERITED_ACE) != 0 ? " (inherited)" : "", static_cast<unsigned long>(entry.mask));
        text += head + wide_to_utf8(entry.sid);
    }
    return text;
}

std::wstring current_user_sid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    std::wstring result;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        result = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }
    CloseHandle(token);
    return result;
}

bool create_with_access_list(const std::filesystem::path& path, const std::wstring& sddl, bool folder)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes { sizeof(attributes), descriptor, FALSE };
    bool created = false;
    if (folder) {
        created = CreateDirectoryW(path.c_str(), &attributes) != 0;
    } else {
        const HANDLE file
            = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        created = file != INVALID_HANDLE_VALUE;
        if (created) {
            CloseHandle(file);
        }
    }
    LocalFree(descriptor);
    return created;
}

std::optional<std::string> read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return std::move(buffer).str();
}

void write_plain_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
    ASSERT_TRUE(out.good()) << "cannot write " << path_to_utf8(path);
}

std::filesystem::path own_executable()
{
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return buffer;
}

std::optional<DWORD> run_process(const std::filesystem::path& executable, const std::wstring& arguments,
    const std::map<std::wstring, std::wstring>& environment, DWORD creation_flags, std::chrono::seconds deadline)
{
    // This process's environment with the changes applied, as the sorted block CreateProcessW takes.
    std::map<std::wstring, std::wstring> variables;
    if (LPWCH block = GetEnvironmentStringsW(); block != nullptr) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            const std::size_t equals = text.find(L'=', 1); // "=C:=C:\..." entries start with "="
            if (equals != std::wstring_view::npos) {
                variables[std::wstring(text.substr(0, equals))] = std::wstring(text.substr(equals + 1));
            }
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : environment) {
        if (value.empty()) {
            variables.erase(name);
        } else {
            variables[name] = value;
        }
    }
    std::wstring block;
    for (const auto& [name, value] : variables) {
        block += name + L"=" + value;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');

    std::wstring command_line = L"\"" + executable.native() + L"\" " + arguments;
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE,
            creation_flags | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << path_to_utf8(executable) << ": " << windows_error_text(GetLastError());
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    std::optional<DWORD> exit_code;
    const DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(deadline.count() * 1000));
    DWORD code = 0;
    if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &code)) {
        exit_code = code;
    } else {
        TerminateProcess(process.hProcess, 1);
        ADD_FAILURE() << path_to_utf8(executable) << " did not end within " << deadline.count() << " s";
    }
    CloseHandle(process.hProcess);
    return exit_code;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool runs_on_wine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string environment_text(const wchar_t* name)
{
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) {
        return {};
    }
    std::wstring value(needed, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), needed));
    return wide_to_utf8(value);
}

} // namespace brivane::windows_test
