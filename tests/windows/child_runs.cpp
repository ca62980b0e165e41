#include "child_runs.h"

#include "common/application_root.h"
#include "common/windows_api.h"
#include "common/windows_console.h"
#include "common/windows_text.h"
#include "windows_test_support.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace brivane::windows_test {

namespace {

bool report(const std::string& lines)
{
    const std::string output = environment_text(CHILD_OUTPUT_VARIABLE);
    if (output.empty()) {
        return false;
    }
    std::ofstream out(std::filesystem::path(utf8_to_wide(output)), std::ios::binary);
    out << lines;
    return out.good();
}

// The characters the console shows in `row`, without trailing blanks.
std::string console_row(HANDLE screen, SHORT width, SHORT row)
{
    std::wstring shown(static_cast<std::size_t>(width), L'\0');
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()), COORD { 0, row }, &read)) {
        return "cannot read the console: " + windows_error_text(GetLastError());
    }
    shown.resize(read);
    while (!shown.empty() && shown.back() == L' ') {
        shown.pop_back();
    }
    return wide_to_utf8(shown);
}

std::string console_report(bool utf8)
{
    if (utf8) {
        use_utf8_console();
    }
    const HANDLE screen = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (!GetConsoleScreenBufferInfo(screen, &info)) {
        return "no console: " + windows_error_text(GetLastError()) + "\n";
    }
    const std::string line = std::string(CONSOLE_TEXT) + "\r\n";
    DWORD written = 0;
    WriteFile(screen, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    std::fputs(CONSOLE_TEXT, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);

    const SHORT row = info.dwCursorPosition.Y;
    return std::to_string(GetConsoleOutputCP()) + "\n" + std::to_string(GetConsoleCP()) + "\n"
        + console_row(screen, info.dwSize.X, row) + "\n" + console_row(screen, info.dwSize.X, row + 1) + "\n";
}

} // namespace

int run_child(const std::string& mode)
{
    std::string lines;
    if (mode == CHILD_APPLICATION_ROOT) {
        lines = path_to_utf8(application_root()) + "\n" + path_to_utf8(executable_folder()) + "\n";
    } else if (mode == CHILD_CONSOLE || mode == CHILD_CONSOLE_UTF8) {
        lines = console_report(mode == CHILD_CONSOLE_UTF8);
    } else {
        lines = "unknown child mode " + mode + "\n";
    }
    return report(lines) ? 0 : 2;
}

} // namespace brivane::windows_test
