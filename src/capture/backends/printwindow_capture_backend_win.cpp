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
    m_screen_dc = GetDC(nullptr);
    if (m_screen_dc == nullptr) {
        error = "GetDC failed: cannot reach the desktop";
        return false;
    }
    m_memory_dc = CreateCompatibleDC(m_screen_dc);
    if (m_memory_dc == nullptr) {
        error = "CreateCompatibleDC failed: " + windows_error_text(GetLastError());
        close();
        return false;
    }
    return true;
}

bool PrintWindowCaptureBackend::_size_bitmap(int width, int height, std::string& error)
{
    if (m_bitmap != nullptr && width == m_width && height == m_height) {
        return true;
    }
    _release_bitmap();
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // negative: rows run top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    m_bitmap = CreateDIBSection(m_screen_dc, &info, DIB_RGB_COLORS, &m_pixels, nullptr, 0);
    if (m_bitmap == nullptr || m_pixels == nullptr) {
        error = "CreateDIBSection failed for " + std::to_string(width) + "x" + std::to_string(height) + ": "
            + windows_error_text(GetLastError());
        _release_bitmap();
        return false;
    }
    m_previous_bitmap = SelectObject(m_memory_dc, m_bitmap);
    m_width = width;
    m_height = height;
    return true;
}

GrabResult PrintWindowCaptureBackend::grab()
{
    if (m_memory_dc == nullptr) {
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
    if (!_size_bitmap(width, height, error)) {
        return failed(error);
    }
    if (!PrintWindow(m_window, m_memory_dc, PW_CLIENTONLY | PW_RENDERFULLCONTENT)) {
        if (!IsWindow(m_window)) {
            m_window = nullptr;
            return missing();
        }
        return failed("PrintWindow failed: " + windows_error_text(GetLastError()));
    }
    GdiFlush(); // the DIB memory holds the picture only once GDI has finished drawing
    GrabResult result;
    result.status = GrabStatus::frame;
    result.frame = BgrFrameView { static_cast<const std::uint8_t*>(m_pixels), width, height, 4,
        static_cast<std::size_t>(width) * 4 };
    return result;
}

void PrintWindowCaptureBackend::_release_bitmap()
{
    if (m_memory_dc != nullptr && m_previous_bitmap != nullptr) {
        SelectObject(m_memory_dc, m_previous_bitmap);
    }
    m_previous_bitmap = nullptr;
    if (m_bitmap != nullptr) {
        DeleteObject(m_bitmap);
        m_bitmap = nullptr;
    }
    m_pixels = nullptr;
    m_width = 0;
    m_height = 0;
}

void PrintWindowCaptureBackend::close()
{
    _release_bitmap();
    if (m_memory_dc != nullptr) {
        DeleteDC(m_memory_dc);
        m_memory_dc = nullptr;
    }
    if (m_screen_dc != nullptr) {
        ReleaseDC(nullptr, m_screen_dc);
        m_screen_dc = nullptr;
    }
    m_window = nullptr;
}

} // namespace brivane
