#pragma once
// Whether the desktop is a Wayland one, where the screen is seen only through the desktop's
// screen-cast portal (the X11 grabbers reach XWayland's windows alone). Built without Qt, like the
// rest of the capture sources.

#include <string_view>

namespace brivane {

// WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland" (any case; blanks at either end are
// ignored). Always false outside Linux and FreeBSD.
[[nodiscard]] bool is_wayland_desktop(std::string_view wayland_display, std::string_view session_type);

// is_wayland_desktop for this process's environment.
[[nodiscard]] bool current_desktop_is_wayland();

} // namespace brivane
