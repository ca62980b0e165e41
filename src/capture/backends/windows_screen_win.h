#pragma once
// The Windows side of screen capture: the monitor list in EnumDisplayMonitors order (the order in
// which both grabbers and the windows number the monitors) and a scope in which the calling thread
// sees physical pixels whatever the display scaling.

#include "capture/capture_backend.h"
#include "common/windows_api.h"

#include <string>
#include <vector>

namespace brivane {

struct WindowsMonitor {
    HMONITOR handle = nullptr;
    ScreenArea area; // in virtual-desktop pixels; may start left of or above the primary monitor
};

// Returns false with the reason in `error` when the system cannot list its monitors.
[[nodiscard]] bool enumerate_windows_monitors(std::vector<WindowsMonitor>& monitors, std::string& error);

// Entry 0: the whole virtual desktop; then one entry per monitor, in the order above.
[[nodiscard]] bool windows_screen_areas(std::vector<ScreenArea>& areas, std::string& error);

// While it lives, the calling thread is per-monitor DPI aware, so monitor rectangles and GDI grabs
// are in physical pixels even before Qt has made the whole process aware (the monitor list is
// taken before the Qt application exists). The previous awareness comes back at the end.
class PhysicalPixelScope {
public:
    PhysicalPixelScope();
    ~PhysicalPixelScope();
    PhysicalPixelScope(const PhysicalPixelScope&) = delete;
    PhysicalPixelScope& operator=(const PhysicalPixelScope&) = delete;

private:
    DPI_AWARENESS_CONTEXT m_previous = nullptr;
};

} // namespace brivane
