// Text the user reads outside the window: the console, where help and start-up messages appear,
// and the log file, which is opened through the wide API and appended to in binary mode.

#include "child_runs.h"
#include "common/windows_files.h"
#include "common/windows_text.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace brivane {
namespace {

using namespace std::chrono_literals;
using windows_test::ScratchFolder;

struct ConsoleReport {
    std::string output_code_page;
    std::string input_code_page;
    std::string shown_from_handle; // bytes written to the standard output handle
    std::string shown_from_runtime; // the same bytes through the C runtime's stdout
};

// Starts this program on a console of its own, where it prints the Japanese test text on stdout and
// reads back what the console shows.
ConsoleReport run_on_new_console(const char* mode, const std::filesystem::path& folder)
{
    const std::filesystem::path output = folder / (utf8_to_wide(mode) + L".txt");
    const std::optional<DWORD> status = windows_test::run_process(windows_test::own_executable(), L"",
        { { windows_test::CHILD_VARIABLE, utf8_to_wide(mode) },
            { windows_test::CHILD_OUTPUT_VARIABLE, output.native() } },
        CREATE_NEW_CONSOLE, 60s);
    EXPECT_EQ(status, 0U);
    ConsoleReport report;
    std::istringstream lines(windows_test::read_bytes(output).value_or(""));
    std::getline(lines, report.output_code_page);
    std::getline(lines, report.input_code_page);
    std::getline(lines, report.shown_from_handle);
    std::getline(lines, report.shown_from_runtime);
    return report;
}

TEST(ConsoleTest, ShowsUtf8JapaneseAsWritten)
{
    const ScratchFolder folder(L"コンソール");
    const ConsoleReport report = run_on_new_console(windows_test::CHILD_CONSOLE_UTF8, folder.path());

    EXPECT_EQ(report.output_code_page, std::to_string(CP_UTF8));
    EXPECT_EQ(report.input_code_page, std::to_string(CP_UTF8));
    EXPECT_EQ(report.shown_from_handle, windows_test::CONSOLE_TEXT);
    // Wine's own C runtime turns console output from the C locale's code page into characters
    // itself, whatever the console's code page, so there only the bytes written to the handle
    // show the switch. Windows' runtimes in the C locale hand the bytes to the console as they are.
    if (!windows_test::runs_on_wine()) {
        EXPECT_EQ(report.shown_from_runtime, windows_test::CONSOLE_TEXT);
    }
}

// Without the switch the console reads the same bytes in its OEM code page, so the check above
// does see what use_utf8_console() changes.
TEST(ConsoleTest, WithoutTheUtf8CodePageTheTextIsGarbled)
{
    const ScratchFolder folder(L"コンソール");
    const ConsoleReport report = run_on_new_console(windows_test::CHILD_CONSOLE, folder.path());

    EXPECT_NE(report.output_code_page, std::to_string(CP_UTF8));
    EXPECT_NE(report.shown_from_handle, windows_test::CONSOLE_TEXT);
    EXPECT_FALSE(report.shown_from_handle.empty()) << "the child's console showed nothing";
}

// The log file is opened for appending through the wide API: earlier runs' lines stay, CR LF line
// ends reach the disk as written (no text-mode doubling), and other programs may read the file
// while it is open.
TEST(LogFileTest, AppendsCrLfLinesInAJapaneseFolder)
{
    const ScratchFolder folder(L"ログ フォルダ");
    const std::filesystem::path logs = folder.path() / L"logs";
    std::filesystem::create_directories(logs);
    const std::filesystem::path file = logs / L"ai_brivane.log";
    const std::string earlier = "2026-12-16 10:00:00,000 INFO 前回の行\r\n";
    windows_test::write_plain_file(file, earlier);

    std::string error;
    std::unique_ptr<WindowsLogFile> log = WindowsLogFile::open(file, 1024 * 1024, 3, &error);
    ASSERT_NE(log, nullptr) << path_to_utf8(file) << ": " << error;
    const std::string record = "2026-12-16 10:00:01,250 WARNING 画面取得エラー: 一行目\r\n二行目\r\n";
    ASSERT_TRUE(log->write(record));

    // Read by another program while the log is still open.
    const HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << windows_error_text(GetLastError());
    if (reader != INVALID_HANDLE_VALUE) {
        CloseHandle(reader);
    }
    EXPECT_EQ(windows_test::read_bytes(file), earlier + record);
    log.reset();
    EXPECT_EQ(windows_test::read_bytes(file), earlier + record);
}

} // namespace
} // namespace brivane
