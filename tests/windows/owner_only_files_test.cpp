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
#include "common/windows_text.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <string>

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

// A temporary file left behind by an earlier run, readable by everyone and longer than the new
// content: the writer reuses the name, so it must restrict and truncate it before the key goes in.
TEST_F(OwnerOnlyFileTest, LeftoverTempFileIsRestrictedAndTruncated)
{
    ASSERT_TRUE(windows_test::create_with_access_list(m_temp, L"D:(A;;FA;;;WD)", false));
    windows_test::write_plain_file(m_temp, std::string(4096, 'x'));
    ASSERT_TRUE(grants_everyone(m_temp)) << windows_test::describe(read_access_list(m_temp));

    write_file_atomically(m_key, m_temp, KEY_FILE_BYTES, FileAccess::OwnerOnly);

    EXPECT_EQ(read_bytes(m_key), KEY_FILE_BYTES);
    if (windows_test::runs_on_wine()) {
        // Wine accepts SetSecurityInfo on an existing file but leaves its mode bits, and so the
        // list it shows, as they were; the restriction of a reused file is checked on Windows.
        return;
    }
    expect_owner_only(m_key);
}

// When the final rename fails, the temporary file stays on disk with the key in it: its access
// list must have been in place already (it is set when the file is created, before any byte).
TEST_F(OwnerOnlyFileTest, TempFileLeftByAFailedRenameIsOwnerOnly)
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
    ASSERT_TRUE(std::filesystem::exists(m_temp));
    expect_owner_only(m_temp);
    EXPECT_EQ(read_bytes(m_temp), KEY_FILE_BYTES);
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
