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

// What the GDI grabbers draw into: a memory DC compatible with the desktop, holding a 32-bit
// top-down DIB section (blue, green, red, unused) of the size last asked for.
class DibCanvas {
public:
    DibCanvas() = default;
    ~DibCanvas();
    DibCanvas(const DibCanvas&) = delete;
    DibCanvas& operator=(const DibCanvas&) = delete;

    // Takes the desktop's DC and a memory DC; false with the reason in `error`.
    [[nodiscard]] bool open(std::string& error);
    // Makes the DIB section `width` x `height` (nothing to do when it already is).
    [[nodiscard]] bool resize(int width, int height, std::string& error);
    // Safe to call more than once.
    void close();

    [[nodiscard]] bool is_open() const { return m_memory_dc != nullptr; }
    [[nodiscard]] HDC screen_dc() const { return m_screen_dc; }
    [[nodiscard]] HDC memory_dc() const { return m_memory_dc; }
    // The picture drawn so far, once GDI has finished drawing; valid until the next resize or close.
    [[nodiscard]] BgrFrameView frame() const;

private:
    void _release_bitmap();

    HDC m_screen_dc = nullptr;
    HDC m_memory_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous_bitmap = nullptr;
    void* m_pixels = nullptr; // the DIB section's memory; owned by m_bitmap
    int m_width = 0;
    int m_height = 0;
};

} // namespace brivane
