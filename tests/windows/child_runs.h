#pragma once
// What this test program does when a test starts it as a child. The child writes what it found,
// as UTF-8 lines, to the file named by BRIVANE_TEST_CHILD_OUTPUT.

#include <string>

namespace brivane::windows_test {

inline constexpr const wchar_t* CHILD_VARIABLE = L"BRIVANE_TEST_CHILD";
inline constexpr const wchar_t* CHILD_OUTPUT_VARIABLE = L"BRIVANE_TEST_CHILD_OUTPUT";

// "application-root": the application root and the executable's folder, one line each.
inline constexpr const char* CHILD_APPLICATION_ROOT = "application-root";
// "console" / "console-utf8": on a console of its own (after use_utf8_console() for the second)
// writes CONSOLE_TEXT twice, once as bytes to the standard output handle and once through the C
// runtime's stdout, and reports the console's output and input code pages and what the console
// shows in the two rows, one line each.
inline constexpr const char* CHILD_CONSOLE = "console";
inline constexpr const char* CHILD_CONSOLE_UTF8 = "console-utf8";

inline constexpr const char* CONSOLE_TEXT = "こんにちは、世界。ゲームをはじめる";

// Runs the child named `mode`; returns the process exit status (0 when it could report).
int run_child(const std::string& mode);

} // namespace brivane::windows_test
