// The Windows backends: DXGI Desktop Duplication first, a GDI BitBlt grabber as the fallback
// (which also lists the monitors); for one window, PrintWindow.

#include "capture/backends/windows_screen_win.h"

#include "capture/backends/dxgi_capture_backend_win.h"
#include "capture/backends/gdi_capture_backend_win.h"
#include "capture/backends/printwindow_capture_backend_win.h"
#include "common/windows_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace brivane {

namespace {

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data)
{
    auto* monitors = reinterpret_cast<std::vector<WindowsMonitor>*>(data);
    MONITORINFO info {};
    info.cbSize = sizeof(info);
    if (GetMonitorInfoW(monitor, &info)) {
        const RECT& r = info.rcMonitor;
        monitors->push_back(WindowsMonitor { monitor,
            ScreenArea { static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right - r.left),
                static_cast<int>(r.bottom - r.top) } });
    }
    return TRUE;
}

} // namespace

PhysicalPixelScope::PhysicalPixelScope()
{
    m_previous = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    if (m_previous == nullptr) {
        // Windows 10 before 1703 knows only the first per-monitor mode.
        m_previous = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
    }
}

PhysicalPixelScope::~PhysicalPixelScope()
{
    if (m_previous != nullptr) {
        SetThreadDpiAwarenessContext(m_previous);
    }
}

bool enumerate_windows_monitors(std::vector<WindowsMonitor>& monitors, std::string& error)
{
    const PhysicalPixelScope physical;
    monitors.clear();
    if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&monitors))) {
        error = "EnumDisplayMonitors failed: " + windows_error_text(GetLastError());
        return false;
    }
    return true;
}

bool windows_screen_areas(std::vector<ScreenArea>& areas, std::string& error)
{
    std::vector<WindowsMonitor> monitors;
    if (!enumerate_windows_monitors(monitors, error)) {
        return false;
    }
    const PhysicalPixelScope physical;
    const ScreenArea desktop { GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
        GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN) };
    if (desktop.width <= 0 || desktop.height <= 0) {
        error = "the desktop has no size (no interactive desktop in this session)";
        return false;
    }
    areas.clear();
    areas.push_back(desktop);
    for (const WindowsMonitor& monitor : monitors) {
        areas.push_back(monitor.area);
    }
    return true;
}

std::vector<CaptureBackendFactory> platform_capture_backends()
{
    return {
        CaptureBackendFactory { "dxgi", [] { return std::make_unique<DxgiCaptureBackend>(); } },
        CaptureBackendFactory { "gdi", [] { return std::make_unique<GdiCaptureBackend>(); } },
    };
}

std::vector<CaptureBackendFactory> platform_window_capture_backends(const CaptureWindowRef& wanted)
{
    return {
        CaptureBackendFactory {
            "printwindow", [wanted] { return std::make_unique<PrintWindowCaptureBackend>(wanted); } },
    };
}

bool platform_screen_areas(std::vector<ScreenArea>& areas, std::string& error)
{
    return windows_screen_areas(areas, error);
}

// ---------------------------------------------------------------------------------------------
// The GDI grabbers' canvas

DibCanvas::~DibCanvas()
{
    close();
}

bool DibCanvas::open(std::string& error)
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

bool DibCanvas::resize(int width, int height, std::string& error)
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

BgrFrameView DibCanvas::frame() const
{
    GdiFlush(); // the DIB memory holds the picture only once GDI has finished drawing
    return BgrFrameView { static_cast<const std::uint8_t*>(m_pixels), m_width, m_height, 4,
        static_cast<std::size_t>(m_width) * 4 };
}

void DibCanvas::_release_bitmap()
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

void DibCanvas::close()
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
}

} // namespace brivane
