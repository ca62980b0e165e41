#pragma once
// Grabs one monitor's rectangle of the desktop with GDI's BitBlt into a 32-bit top-down DIB
// section (blue, green, red, unused). Works wherever there is an interactive desktop; the
// fallback after DXGI Desktop Duplication.

#include "capture/capture_backend.h"
#include "common/windows_api.h"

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
    HDC m_screen_dc = nullptr;
    HDC m_memory_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous_bitmap = nullptr;
    void* m_pixels = nullptr; // the DIB section's memory; owned by m_bitmap
};

} // namespace brivane
