#pragma once
// What the capture worker looks at: a whole monitor (the default), one top-level window found
// again by its program and title, or a rectangle of the monitor. The window list each platform
// gives (list_capture_windows) and the rule that finds the chosen window in it live here too.

#include "capture/bgr_frame.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

enum class CaptureTargetKind {
    monitor,
    window,
    region,
};

// A window as the settings remember it. The program is the executable's name on Windows and the
// window class (WM_CLASS) on X11.
struct CaptureWindowRef {
    std::string program;
    std::string title;

    friend bool operator==(const CaptureWindowRef&, const CaptureWindowRef&) = default;
};

// A rectangle of the chosen monitor, in the monitor's own pixels from its top-left corner.
struct CaptureRegion {
    int x = 0;
    int y = 0;
    int width = 1280;
    int height = 720;

    friend bool operator==(const CaptureRegion&, const CaptureRegion&) = default;
};

struct CaptureTarget {
    CaptureTargetKind kind = CaptureTargetKind::monitor;
    CaptureWindowRef window; // used when kind is window
    CaptureRegion region; // used when kind is region

    friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

// Whether the chosen target can be seen. A window that closed or is minimised pauses sending; on a
// Wayland desktop the desktop's screen sharing may give nothing at all.
enum class CaptureTargetState {
    capturing,
    window_missing,
    share_refused, // the player declined the desktop's share dialog
    portal_missing, // the desktop has no screen-cast portal
    share_ended, // the desktop's screen share ended (the player stopped it)
};

// Limits of the stored values.
inline constexpr std::size_t MAX_WINDOW_PROGRAM_TEXT = 256;
inline constexpr std::size_t MAX_WINDOW_TITLE_TEXT = 512;
inline constexpr int MIN_REGION_EDGE = 16;
inline constexpr int MAX_REGION_COORDINATE = 16384;

// The settings files' names of the kinds, in the enum's order.
inline constexpr std::array<std::string_view, 3> CAPTURE_TARGET_KIND_KEYS { "monitor", "window", "region" };
[[nodiscard]] std::string_view capture_target_kind_key(CaptureTargetKind kind);
[[nodiscard]] std::optional<CaptureTargetKind> capture_target_kind_from_key(std::string_view key);

// One top-level window of the desktop.
struct CaptureWindowInfo {
    std::uint64_t id = 0; // the platform's handle (an X window id, an HWND)
    std::string program;
    std::string title; // trimmed and cut as the settings keep it, so a stored title compares equal
    bool shown = true; // false while minimised or otherwise not drawn

    [[nodiscard]] CaptureWindowRef ref() const { return { program, title }; }
    // "title  ·  program", for the window list.
    [[nodiscard]] std::string display_name() const;
};

// The desktop's top-level windows with a title, in the platform's order. Empty when the desktop
// cannot be reached.
[[nodiscard]] std::vector<CaptureWindowInfo> list_capture_windows();

// A title as the settings keep it: trimmed of blanks (ASCII white space, the ideographic space),
// cut to MAX_WINDOW_TITLE_TEXT code points.
[[nodiscard]] std::string normalised_window_title(std::string_view title);

// The window to capture for `wanted`: the same program and title first, then the same program
// alone (a game whose title shows the level); within each, a shown window before a hidden one.
// Programs compare without regard to ASCII case (Windows file names). Null when none fits.
[[nodiscard]] const CaptureWindowInfo* find_capture_window(
    const std::vector<CaptureWindowInfo>& windows, const CaptureWindowRef& wanted);

// The part of `frame` inside `region`, borrowing the frame's pixels (no copy). A region reaching
// past the frame is cut at its edges; an invalid view when nothing of it lies inside.
[[nodiscard]] BgrFrameView crop_to_region(const BgrFrameView& frame, const CaptureRegion& region);

} // namespace brivane
