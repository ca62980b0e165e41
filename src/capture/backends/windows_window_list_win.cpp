// The desktop's top-level windows on Windows: visible, titled and not tool windows, in
// EnumWindows order (front to back), each with the file name of its process's executable.

#include "capture/capture_target.h"
#include "common/windows_api.h"
#include "common/windows_text.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brivane {

namespace {

std::string executable_name(HWND window)
{
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr) {
        return {}; // a process of another user or an elevated one
    }
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = static_cast<DWORD>(path.size());
    const bool ok = QueryFullProcessImageNameW(process, 0, path.data(), &length) != 0;
    CloseHandle(process);
    if (!ok) {
        return {};
    }
    path.resize(length);
    const std::size_t slash = path.find_last_of(L"\\/");
    return wide_to_utf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

BOOL CALLBACK collect_window(HWND window, LPARAM data)
{
    auto* windows = reinterpret_cast<std::vector<CaptureWindowInfo>*>(data);
    if (!IsWindowVisible(window) || (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0) {
        return TRUE;
    }
    const int length = GetWindowTextLengthW(window);
    if (length <= 0) {
        return TRUE;
    }
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    title.resize(static_cast<std::size_t>(GetWindowTextW(window, title.data(), length + 1)));
    CaptureWindowInfo info;
    info.id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window));
    info.title = normalised_window_title(wide_to_utf8(title));
    if (info.title.empty()) {
        return TRUE;
    }
    info.program = executable_name(window);
    info.shown = IsIconic(window) == 0;
    windows->push_back(std::move(info));
    return TRUE;
}

} // namespace

std::vector<CaptureWindowInfo> list_capture_windows()
{
    std::vector<CaptureWindowInfo> windows;
    EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

} // namespace brivane
