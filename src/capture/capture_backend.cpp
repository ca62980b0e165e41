#include "capture/capture_backend.h"

#if defined(__linux__) || defined(__FreeBSD__)
#include "capture/backends/portal_capture_backend.h"
#include "capture/desktop_session.h"
#endif

#include <algorithm>

namespace brivane {

ScreenArea choose_screen_area(const std::vector<ScreenArea>& areas, int monitor_index)
{
    const std::size_t wanted = static_cast<std::size_t>(std::max(monitor_index, 0)) + 1;
    return areas[std::min(wanted, areas.size() - 1)];
}

std::vector<CaptureBackendFactory> desktop_capture_backends(const CaptureBackendRequest& request)
{
#if defined(__linux__) || defined(__FreeBSD__)
    if (current_desktop_is_wayland()) {
        // A region is cut out of the shared monitor, like out of a grabbed one.
        const ScreenCastSource source
            = request.target.kind == CaptureTargetKind::window ? ScreenCastSource::window : ScreenCastSource::monitor;
        return {
            CaptureBackendFactory { "portal",
                [source, folder = request.state_folder] {
                    return std::make_unique<PortalCaptureBackend>(source, folder);
                } },
        };
    }
#endif
    if (request.target.kind == CaptureTargetKind::window) {
        return platform_window_capture_backends(request.target.window);
    }
    return platform_capture_backends();
}

} // namespace brivane
