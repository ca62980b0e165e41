#pragma once
// What the desktop offers the program before Qt is asked for a platform: whether there is a
// display to open the window on at all, whether the session is a Wayland one (where the screen is
// seen through the desktop's screen-cast portal), and which platform Qt should then use. Pure
// functions of the environment and the command line's Qt options; Linux rules (elsewhere there is
// always a display and never Wayland).

#include <QProcessEnvironment>
#include <QString>

namespace brivane {

// Shown in the capture card of both windows and written to the log in a Wayland session.
inline constexpr const char* WAYLAND_CAPTURE_NOTICE
    = "Waylandのデスクトップでは、画面はデスクトップの画面共有を通して見ます。最初のセッションの開始時に、"
      "共有する画面やウィンドウをデスクトップが尋ねます（次からは覚えています）。";

// The Qt options of the command line that decide the platform (empty when not given).
struct QtPlatformOptions {
    QString platform; // -platform
    QString display; // -display
};

// The one line to print when Qt would find no display for the window (none of DISPLAY and
// WAYLAND_DISPLAY, no -display, and no platform that needs no display, such as offscreen);
// otherwise empty.
[[nodiscard]] QString missing_display_message(const QProcessEnvironment& environment, const QtPlatformOptions& options);

// WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland".
[[nodiscard]] bool is_wayland_session(const QProcessEnvironment& environment);

// "xcb" when the window should run through XWayland: a Wayland session with an X display, and no
// platform chosen by the user (QT_QPA_PLATFORM or -platform). Otherwise empty: Qt's own choice.
[[nodiscard]] QString preferred_platform(const QProcessEnvironment& environment, const QtPlatformOptions& options);

} // namespace brivane
