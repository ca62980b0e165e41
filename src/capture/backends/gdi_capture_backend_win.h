#pragma once
// Grabs one monitor's rectangle of the desktop with GDI's BitBlt into a 32-bit top-down DIB
// section (blue, green, red, unused). Works wherever there is an interactive desktop; the
// fallback after DXGI Desktop Duplication.

#include "capture/backends/windows_screen_win.h"
#include "capture/capture_backend.h"

namespace brivane {

class GdiCaptureBackend final : public CaptureBackend {
public:
    GdiCaptureBackend() = default;
    ~GdiCaptureBackend() override;
    GdiCaptureBackend(const GdiCaptureBackend&) = delete;
    GdiCaptureBackend& operator=(const GdiCaptureBackend&) = delete;

    [[nodiscard]] bool open(int monitor_index, std::string& error) override;
    [[nodiscard]] GrabResult grab() override;
    void close() override;

private:
    ScreenArea m_area;
    DibCanvas m_canvas;
};

} // namespace brivane
