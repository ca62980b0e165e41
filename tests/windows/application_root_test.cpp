// The application root on Windows, from AI_BRIVANE_HOME and from the executable's path, in folders
// whose names hold Japanese characters and spaces (outside any ANSI code page but Japan's).

#include "child_runs.h"
#include "common/application_root.h"
#include "common/windows_text.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace brivane {
namespace {

using namespace std::chrono_literals;
using windows_test::ScratchFolder;

// Sets an environment variable of this process for one test and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const std::wstring& value)
        : m_name(name)
    {
        const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
        if (needed > 0) {
            std::wstring old(needed, L'\0');
            old.resize(GetEnvironmentVariableW(name, old.data(), needed));
            m_old = old;
        }
        SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
    }
    ~ScopedEnvironment() { SetEnvironmentVariableW(m_name, m_old ? m_old->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const wchar_t* m_name;
    std::optional<std::wstring> m_old;
};

TEST(ApplicationRootTest, TakesTheFolderFromTheEnvironmentVariable)
{
    const ScratchFolder folder(L"配信 データ");
    const ScopedEnvironment home(L"AI_BRIVANE_HOME", folder.path().native());

    EXPECT_EQ(path_to_utf8(application_root()), path_to_utf8(folder.path()));
}

TEST(ApplicationRootTest, MakesARelativeVariableAbsolute)
{
    const ScratchFolder folder(L"作業 フォルダ");
    std::filesystem::create_directories(folder.path() / L"ホーム 2");
    const std::filesystem::path old_current = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    const ScopedEnvironment home(L"AI_BRIVANE_HOME", L"ホーム 2\\");

    const std::filesystem::path root = application_root();
    std::filesystem::current_path(old_current);

    EXPECT_TRUE(root.is_absolute()) << path_to_utf8(root);
    // The variable's trailing separator may stay; files are placed under the root either way.
    EXPECT_EQ(path_to_utf8((root / L"config.json").lexically_normal()),
        path_to_utf8(folder.path() / L"ホーム 2" / L"config.json"));
}

// A copy of this program in such a folder finds its root there when AI_BRIVANE_HOME is not set.
TEST(ApplicationRootTest, TakesTheExecutablesFolderWithoutTheVariable)
{
    const ScratchFolder folder(L"アイ ブリヴァン");
    const std::filesystem::path program = folder.path() / L"ai brivane テスト.exe";
    std::filesystem::copy_file(windows_test::own_executable(), program);
    const std::filesystem::path output = folder.path() / L"child.txt";

    const std::optional<DWORD> status = windows_test::run_process(program, L"",
        { { windows_test::CHILD_VARIABLE, utf8_to_wide(windows_test::CHILD_APPLICATION_ROOT) },
            { windows_test::CHILD_OUTPUT_VARIABLE, output.native() }, { L"AI_BRIVANE_HOME", L"" } },
        0, 60s);
    ASSERT_EQ(status, 0U);

    std::istringstream lines(windows_test::read_bytes(output).value_or(""));
    std::string root;
    std::string executable_folder_text;
    std::getline(lines, root);
    std::getline(lines, executable_folder_text);
    EXPECT_EQ(root, path_to_utf8(folder.path()));
    EXPECT_EQ(executable_folder_text, path_to_utf8(folder.path()));
}

} // namespace
} // namespace brivane
