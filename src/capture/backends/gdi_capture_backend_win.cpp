#include "capture/backends/gdi_capture_backend_win.h"

#include "capture/backends/windows_screen_win.h"
#include "common/windows_text.h"

#include <cstddef>
#include <vector>

namespace brivane {

GdiCaptureBackend::~GdiCaptureBackend()
{
    close();
}

bool GdiCaptureBackend::open(int monitor_index, std::string& error)
{
    close();
    std::vector<ScreenArea> areas;
    if (!windows_screen_areas(areas, error)) {
        return false;
    }
    m_area = choose_screen_area(areas, monitor_index);
    if (m_area.width <= 0 || m_area.height <= 0) {
        error = "the chosen monitor has no size";
        return false;
    }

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
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = m_area.width;
    info.bmiHeader.biHeight = -m_area.height; // negative: rows run top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    m_bitmap = CreateDIBSection(m_screen_dc, &info, DIB_RGB_COLORS, &m_pixels, nullptr, 0);
    if (m_bitmap == nullptr || m_pixels == nullptr) {
        error = "CreateDIBSection failed for " + std::to_string(m_area.width) + "x" + std::to_string(m_area.height)
            + ": " + windows_error_text(GetLastError());
        close();
        return false;
    }
    m_previous_bitmap = SelectObject(m_memory_dc, m_bitmap);
    return true;
}

GrabResult GdiCaptureBackend::grab()
{
    GrabResult result;
    if (m_memory_dc == nullptr) {
        result.status = GrabStatus::failed;
        result.error = "the GDI grabber is not open";
        return result;
    }
    const PhysicalPixelScope physical;
    // CAPTUREBLT takes layered windows (overlays, some games' windows) as well.
    if (!BitBlt(
            m_memory_dc, 0, 0, m_area.width, m_area.height, m_screen_dc, m_area.x, m_area.y, SRCCOPY | CAPTUREBLT)) {
        result.status = GrabStatus::failed;
        result.error = "BitBlt failed: " + windows_error_text(GetLastError());
        return result;
    }
    GdiFlush(); // the DIB memory holds the picture only once GDI has finished drawing
    result.status = GrabStatus::frame;
    result.frame = BgrFrameView { static_cast<const std::uint8_t*>(m_pixels), m_area.width, m_area.height, 4,
        static_cast<std::size_t>(m_area.width) * 4 };
    return result;
}

void GdiCaptureBackend::close()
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
