#include "common/windows_console_events.h"

#include "common/windows_api.h"

#include <atomic>
#include <utility>

namespace brivane {

namespace {

// The system allows a handler about 5 seconds after a console close before it ends the process.
constexpr DWORD CLOSE_WAIT_MS = 4500;

std::function<void()> g_request_end;
std::atomic<int> g_events { 0 };
HANDLE g_finished = nullptr; // manual-reset event, set by console_end_finished

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        break;
    default:
        return FALSE; // log-off and shut-down reach a GUI program through its windows
    }
    if (g_events.fetch_add(1) > 0) {
        ExitProcess(128 + 2);
    }
    if (g_request_end) {
        g_request_end();
    }
    if (event == CTRL_CLOSE_EVENT && g_finished != nullptr) {
        WaitForSingleObject(g_finished, CLOSE_WAIT_MS);
    }
    return TRUE;
}

} // namespace

void end_on_console_events(std::function<void()> request_end)
{
    g_request_end = std::move(request_end);
    if (g_finished == nullptr) {
        g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void console_end_finished()
{
    if (g_finished != nullptr) {
        SetEvent(g_finished);
    }
}

} // namespace brivane
