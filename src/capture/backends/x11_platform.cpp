// The Linux/X11 backends: MIT-SHM first, core GetImage as the fallback (which also lists monitors);
// for one window, the Composite extension.

#include "capture/backends/x11_capture_backend.h"
#include "capture/backends/x11_window_capture_backend.h"
#include "capture/backends/xshm_capture_backend.h"
#include "capture/capture_backend.h"

namespace brivane {

std::vector<CaptureBackendFactory> platform_capture_backends()
{
    return {
        CaptureBackendFactory { "xshm", [] { return std::make_unique<XshmCaptureBackend>(); } },
        CaptureBackendFactory { "x11", [] { return std::make_unique<X11CaptureBackend>(); } },
    };
}

std::vector<CaptureBackendFactory> platform_window_capture_backends(const CaptureWindowRef& wanted)
{
    return {
        CaptureBackendFactory { "composite", [wanted] { return std::make_unique<X11WindowCaptureBackend>(wanted); } },
    };
}

bool platform_screen_areas(std::vector<ScreenArea>& areas, std::string& error)
{
    XcbScreen screen;
    if (!screen.connect(error)) {
        return false;
    }
    return screen.read_areas(areas, error);
}

} // namespace brivane
