#include "capture/backends/printwindow_capture_backend_win.h"

#include "capture/backends/windows_screen_win.h"
#include "common/windows_text.h"

#include <cstdint>
#include <utility>
#include <vector>

#ifndef PW_RENDERFULLCONTENT
#define PW_RENDERFULLCONTENT 0x00000002
#endif

namespace brivane {

namespace {

GrabResult missing()
{
    return GrabResult { GrabStatus::target_missing, {}, {} };
}

GrabResult failed(std::string error)
{
    return GrabResult { GrabStatus::failed, {}, std::move(error) };
}

} // namespace

PrintWindowCaptureBackend::PrintWindowCaptureBackend(CaptureWindowRef wanted)
    : m_wanted(std::move(wanted))
{
}

PrintWindowCaptureBackend::~PrintWindowCaptureBackend()
{
    close();
}

bool PrintWindowCaptureBackend::open(int /*monitor_index*/, std::string& error)
{
    close();
    return m_canvas.open(error);
}

GrabResult PrintWindowCaptureBackend::grab()
{
    if (!m_canvas.is_open()) {
        return failed("the PrintWindow grabber is not open");
    }
    if (m_window != nullptr && !IsWindow(m_window)) {
        m_window = nullptr; // closed: look for it again
    }
    if (m_window == nullptr) {
        const std::vector<CaptureWindowInfo> windows = list_capture_windows();
        const CaptureWindowInfo* found = find_capture_window(windows, m_wanted);
        if (found == nullptr) {
            return missing();
        }
        m_window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(found->id));
    }
    const PhysicalPixelScope physical;
    RECT client {};
    if (IsIconic(m_window) || !IsWindowVisible(m_window) || !GetClientRect(m_window, &client)) {
        return missing();
    }
    const int width = static_cast<int>(client.right - client.left);
    const int height = static_cast<int>(client.bottom - client.top);
    if (width <= 0 || height <= 0) {
        return missing();
    }
    std::string error;
    if (!m_canvas.resize(width, height, error)) {
        return failed(error);
    }
    if (!PrintWindow(m_window, m_canvas.memory_dc(), PW_CLIENTONLY | PW_RENDERFULLCONTENT)) {
        if (!IsWindow(m_window)) {
            m_window = nullptr;
            return missing();
        }
        return failed("PrintWindow failed: " + windows_error_text(GetLastError()));
    }
    GrabResult result;
    result.status = GrabStatus::frame;
    result.frame = m_canvas.frame();
    return result;
}

void PrintWindowCaptureBackend::close()
{
    m_canvas.close();
    m_window = nullptr;
}

} // namespace brivane
