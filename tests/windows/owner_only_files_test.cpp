// Key files and budget ledgers written through the atomic writer on a real Windows file system (as
// Wine emulates it): the owner-only access list of key files, the bytes on disk, and folders whose
// names hold Japanese characters and spaces.
//
// Wine differs from Windows here: it stores no access list of its own. It turns the list a program
// gives into the file's Unix mode bits (owner-only gives 0600) and shows a list made from those
// bits: an entry for the owner, one for SYSTEM, one for Everyone when others may read, never
// protected, never inherited. Under Wine the checks therefore see that nobody but the current user
// (and SYSTEM, which Wine always adds) may open the file; the protected flag, the single entry and
// the effect of a folder's inheritable entries are checked on Windows only.

#include "common/atomic_file.h"
#include "common/windows_files.h"
#include "common/windows_text.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brivane {
namespace {

using windows_test::AccessList;
using windows_test::read_access_list;
using windows_test::read_bytes;
using windows_test::ScratchFolder;

const std::string KEY_FILE_BYTES
    = "# AI Brivaneの秘密設定。ほかの人に渡さないでください。\nOPENAI_API_KEY=sk-test-0123456789\n";

// Full access: GENERIC_ALL as written (Wine keeps it), or the file rights Windows maps it to.
bool is_full_access(ACCESS_MASK mask)
{
    return mask == GENERIC_ALL || (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
}

const wchar_t* const SYSTEM_SID = L"S-1-5-18";
const wchar_t* const EVERYONE_SID = L"S-1-1-0";

void expect_owner_only(const std::filesystem::path& path)
{
    const AccessList list = read_access_list(path);
    const std::string name = path_to_utf8(path) + " (" + windows_test::describe(list) + ")";
    const bool wine = windows_test::runs_on_wine();
    ASSERT_TRUE(list.present) << name << " has no access list: everyone may open it";
    if (!wine) {
        EXPECT_TRUE(list.protected_from_inheritance) << name << " takes inheritable entries from its folder";
        EXPECT_EQ(list.entries.size(), 1U) << name << " has more than one entry";
    }
    bool user_has_full_access = false;
    for (const windows_test::AccessEntry& entry : list.entries) {
        EXPECT_EQ(entry.flags & INHERITED_ACE, 0) << name << ": an entry was inherited";
        if (entry.sid == windows_test::current_user_sid()) {
            EXPECT_EQ(entry.type, ACCESS_ALLOWED_ACE_TYPE) << name;
            user_has_full_access = entry.type == ACCESS_ALLOWED_ACE_TYPE && is_full_access(entry.mask);
        } else if (!(wine && entry.sid == SYSTEM_SID)) {
            ADD_FAILURE() << name << " grants access to " << wide_to_utf8(entry.sid);
        }
    }
    EXPECT_TRUE(user_has_full_access) << name << ": the current user lacks full access";
}

bool grants_everyone(const std::filesystem::path& path)
{
    const AccessList list = read_access_list(path);
    for (const windows_test::AccessEntry& entry : list.entries) {
        if (entry.sid == EVERYONE_SID) {
            return true;
        }
    }
    return false;
}

std::vector<std::wstring> entries_of(const std::filesystem::path& folder)
{
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().wstring());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class OwnerOnlyFileTest : public testing::Test {
protected:
    ScratchFolder m_folder { L"設定 フォルダ" };
    std::filesystem::path m_key = m_folder.path() / L".env";
    std::filesystem::path m_temp = m_folder.path() / L".env.tmp";
};

TEST_F(OwnerOnlyFileTest, KeyFileGrantsTheCurrentUserAloneAndHoldsTheBytes)
{
    write_file_atomically(m_key, m_temp, KEY_FILE_BYTES, FileAccess::OwnerOnly);

    expect_owner_only(m_key);
    // Written as binary: line feeds stay line feeds.
    EXPECT_EQ(read_bytes(m_key), KEY_FILE_BYTES);
    EXPECT_FALSE(std::filesystem::exists(m_temp));
}

TEST_F(OwnerOnlyFileTest, ReplacingAKeyFileKeepsItOwnerOnly)
{
    write_file_atomically(m_key, m_temp, KEY_FILE_BYTES, FileAccess::OwnerOnly);
    const std::string second = "# x\nOPENAI_API_KEY=sk-second\n";
    write_file_atomically(m_key, m_temp, second, FileAccess::OwnerOnly);

    expect_owner_only(m_key);
    EXPECT_EQ(read_bytes(m_key), second);
}

// Whatever already has the temporary file's name (a file left by an earlier run, readable by
// everyone, or one planted there) is never opened: the writer creates a new file under a random
// name beside it, and the planted file keeps its bytes.
TEST_F(OwnerOnlyFileTest, AFileUnderTheTemporaryNameIsNeverWrittenThrough)
{
    ASSERT_TRUE(windows_test::create_with_access_list(m_temp, L"D:(A;;FA;;;WD)", false));
    windows_test::write_plain_file(m_temp, std::string(4096, 'x'));
    ASSERT_TRUE(grants_everyone(m_temp)) << windows_test::describe(read_access_list(m_temp));

    write_file_atomically(m_key, m_temp, KEY_FILE_BYTES, FileAccess::OwnerOnly);

    EXPECT_EQ(read_bytes(m_key), KEY_FILE_BYTES);
    expect_owner_only(m_key);
    EXPECT_EQ(read_bytes(m_temp), std::string(4096, 'x'));
    EXPECT_EQ(entries_of(m_folder.path()), (std::vector<std::wstring> { L".env", L".env.tmp" }));
}

// When the final rename fails, the temporary file holding the key does not stay behind.
TEST_F(OwnerOnlyFileTest, AFailedRenameLeavesNoTemporaryFile)
{
    const std::filesystem::path blocked = m_folder.path() / L"鍵 blocked";
    std::filesystem::create_directories(blocked / L"inside");

    try {
        write_file_atomically(blocked, m_temp, KEY_FILE_BYTES, FileAccess::OwnerOnly);
        FAIL() << "renaming over a folder succeeded";
    } catch (const FileError& error) {
        // The message names the path in UTF-8, whatever the ANSI code page.
        EXPECT_NE(std::string(error.what()).find(path_to_utf8(blocked)), std::string::npos) << error.what();
    }
    EXPECT_EQ(entries_of(m_folder.path()), (std::vector<std::wstring> { L"鍵 blocked" }));
}

// Temporary files get names nobody can guess: each one new, none left after the write.
TEST_F(OwnerOnlyFileTest, TemporaryNamesAreRandomAndCreatedNew)
{
    const std::filesystem::path first = write_new_windows_file(m_temp, "a", true);
    const std::filesystem::path second = write_new_windows_file(m_temp, "b", true);
    EXPECT_NE(first, second);
    for (const std::filesystem::path& made : { first, second }) {
        const std::wstring name = made.filename().wstring();
        EXPECT_EQ(name.rfind(L".env.tmp.", 0), 0U) << path_to_utf8(made);
        EXPECT_EQ(name.size(), std::wstring(L".env.tmp.").size() + 32) << path_to_utf8(made);
        expect_owner_only(made);
    }
    EXPECT_EQ(read_bytes(first), "a");
    EXPECT_EQ(read_bytes(second), "b");
}

// The log file: owner-only from its first byte, rotated by size into numbered older files, of
// which only the newest few are kept, each owner-only.
TEST_F(OwnerOnlyFileTest, TheLogFileIsOwnerOnlyAndRotatedBySize)
{
    const std::filesystem::path logs = m_folder.path() / L"ログ";
    std::filesystem::create_directories(logs);
    const std::filesystem::path file = logs / L"ai_brivane.log";
    std::string error;
    std::unique_ptr<WindowsLogFile> log = WindowsLogFile::open(file, 100, 2, &error);
    ASSERT_NE(log, nullptr) << error;
    const std::string record(40, 'r');
    for (char tag : std::string("abcdefg")) {
        ASSERT_TRUE(log->write(std::string(1, tag) + record + "\r\n"));
    }
    // 43 bytes a record, 100 at most a file: two records each, the oldest file gone.
    EXPECT_EQ(read_bytes(file), "g" + record + "\r\n");
    EXPECT_EQ(read_bytes(logs / L"ai_brivane.1.log"), "e" + record + "\r\nf" + record + "\r\n");
    EXPECT_EQ(read_bytes(logs / L"ai_brivane.2.log"), "c" + record + "\r\nd" + record + "\r\n");
    EXPECT_EQ(entries_of(logs),
        (std::vector<std::wstring> { L"ai_brivane.1.log", L"ai_brivane.2.log", L"ai_brivane.log" }));
    for (const std::filesystem::path& each : { file, logs / L"ai_brivane.1.log", logs / L"ai_brivane.2.log" }) {
        expect_owner_only(each);
    }
}

// A folder whose entries are inherited by every new file (as a shared or synced folder may have):
// the key file must not take them over. (Wine applies no inheritance, so there this only repeats
// the first test.)
TEST_F(OwnerOnlyFileTest, KeyFileIgnoresTheFoldersInheritableEntries)
{
    const std::filesystem::path shared = m_folder.path() / L"共有 フォルダ";
    ASSERT_TRUE(windows_test::create_with_access_list(shared, L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)", true));

    write_file_atomically(shared / L".env", shared / L".env.tmp", KEY_FILE_BYTES, FileAccess::OwnerOnly);

    expect_owner_only(shared / L".env");
}

// Budget ledgers take the usual access; what counts is that the bytes arrive unchanged in a
// folder with a Japanese name and that an existing ledger is replaced whole.
TEST_F(OwnerOnlyFileTest, LedgerIsReplacedWithTheExactBytes)
{
    const std::filesystem::path gemini = m_folder.path() / L"ゲーム 配信" / L"gemini";
    const std::filesystem::path ledger = gemini / L"budget_usage.json";
    const std::filesystem::path temp = gemini / L".budget_usage.json.0123456789abcdef0123456789abcdef.tmp";
    const std::string first = "{\n  \"period\": \"session\",\n  \"used_usd\": 0.5\n}\n";
    const std::string second = "{\n  \"period\": \"day\",\n  \"used_usd\": 0.25,\n  \"note\": \"\\u914d\\u4fe1\"\n}\n";

    write_file_atomically(ledger, temp, first); // creates the missing folders
    write_file_atomically(ledger, temp, second);

    EXPECT_EQ(read_bytes(ledger), second);
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(OwnerOnlyFileTest, FolderThatCannotBeCreatedIsReportedInUtf8)
{
    const std::filesystem::path file_in_the_way = m_folder.path() / L"ファイル";
    windows_test::write_plain_file(file_in_the_way, "x");
    const std::filesystem::path target = file_in_the_way / L"予算" / L"budget_usage.json";

    try {
        write_file_atomically(target, target.parent_path() / L"budget.tmp", "{}\n");
        FAIL() << "a folder was created inside a file";
    } catch (const FileError& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("cannot create folder ", 0), 0U) << message;
        EXPECT_NE(message.find(path_to_utf8(file_in_the_way)), std::string::npos) << message;
    }
}

} // namespace
} // namespace brivane
