#pragma once
// What the Windows tests share: scratch folders whose names hold Japanese characters and spaces,
// a readable view of a file's access list, the test program's own path for child runs, and waiting
// on a condition with a generous deadline.

#include "common/windows_api.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brivane::windows_test {

// A new empty folder "<temp>\brivane テスト <pid>\<name>" (the name may hold any characters);
// removed with everything in it by the destructor.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::wstring& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// One entry of an access list.
struct AccessEntry {
    BYTE type = 0; // ACCESS_ALLOWED_ACE_TYPE, ACCESS_DENIED_ACE_TYPE, ...
    BYTE flags = 0; // INHERITED_ACE, OBJECT_INHERIT_ACE, ...
    ACCESS_MASK mask = 0;
    std::wstring sid; // "S-1-5-21-..."
};

struct AccessList {
    bool present = false; // false: no access list at all (everyone may do anything)
    bool protected_from_inheritance = false;
    std::vector<AccessEntry> entries;
};

// The access list of a file or folder as the system stores it. Fails the calling test (and
// returns an empty list) when it cannot be read.
[[nodiscard]] AccessList read_access_list(const std::filesystem::path& path);

// The list as text for failure messages: "protected; allow 0x1f01ff S-1-5-...; ...".
[[nodiscard]] std::string describe(const AccessList& list);

// The SID of the user the process runs as, as text.
[[nodiscard]] std::wstring current_user_sid();

// Creates `path` (a file, or a folder when `folder`) with the access list given in SDDL, for
// example L"D:(A;;FA;;;WD)". Returns false when the system refuses.
bool create_with_access_list(const std::filesystem::path& path, const std::wstring& sddl, bool folder);

// The whole content of a file, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> read_bytes(const std::filesystem::path& path);

// Writes `bytes` to a new file through the plain C runtime (for files a test prepares).
void write_plain_file(const std::filesystem::path& path, const std::string& bytes);

// The test program's own executable.
[[nodiscard]] std::filesystem::path own_executable();

// Runs `executable` with `arguments` and the environment of this process plus `environment`
// (an empty value removes a variable), with `creation_flags` for CreateProcessW. Returns the exit
// code, or nothing when it could not be started or did not end within `deadline`.
[[nodiscard]] std::optional<DWORD> run_process(const std::filesystem::path& executable, const std::wstring& arguments,
    const std::map<std::wstring, std::wstring>& environment, DWORD creation_flags, std::chrono::seconds deadline);

// Calls `condition` until it returns true or `deadline` passes; returns its last answer. Pumps this
// thread's window messages meanwhile, so that windows the test made keep painting.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

// True under Wine, where a few things differ from Windows (each test says which).
[[nodiscard]] bool runs_on_wine();

// An environment variable of this process as UTF-8 (empty when not set).
[[nodiscard]] std::string environment_text(const wchar_t* name);

} // namespace brivane::windows_test
