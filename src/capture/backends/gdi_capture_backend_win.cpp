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

    if (!m_canvas.open(error) || !m_canvas.resize(m_area.width, m_area.height, error)) {
        close();
        return false;
    }
    return true;
}

GrabResult GdiCaptureBackend::grab()
{
    GrabResult result;
    if (!m_canvas.is_open()) {
        result.status = GrabStatus::failed;
        result.error = "the GDI grabber is not open";
        return result;
    }
    const PhysicalPixelScope physical;
    // CAPTUREBLT takes layered windows (overlays, some games' windows) as well.
    if (!BitBlt(m_canvas.memory_dc(), 0, 0, m_area.width, m_area.height, m_canvas.screen_dc(), m_area.x, m_area.y,
            SRCCOPY | CAPTUREBLT)) {
        result.status = GrabStatus::failed;
        result.error = "BitBlt failed: " + windows_error_text(GetLastError());
        return result;
    }
    result.status = GrabStatus::frame;
    result.frame = m_canvas.frame();
    return result;
}

void GdiCaptureBackend::close()
{
    m_canvas.close();
}

} // namespace brivane
