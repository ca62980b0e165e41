#pragma once
// Grabs one window's content with PrintWindow and full-content rendering (PW_RENDERFULLCONTENT,
// which also takes windows drawn by DirectX or DWM) into a 32-bit top-down DIB section of the
// window's client area, so that windows in front of it do not show. Follows size changes; a
// window that closes is searched for again on each grab by its program and title.

#include "capture/capture_backend.h"
#include "capture/capture_target.h"
#include "common/windows_api.h"

namespace brivane {

class PrintWindowCaptureBackend final : public CaptureBackend {
public:
    explicit PrintWindowCaptureBackend(CaptureWindowRef wanted);
    ~PrintWindowCaptureBackend() override;
    PrintWindowCaptureBackend(const PrintWindowCaptureBackend&) = delete;
    PrintWindowCaptureBackend& operator=(const PrintWindowCaptureBackend&) = delete;

    // The monitor index plays no part.
    [[nodiscard]] bool open(int monitor_index, std::string& error) override;
    [[nodiscard]] GrabResult grab() override;
    void close() override;

private:
    [[nodiscard]] bool _size_bitmap(int width, int height, std::string& error);
    void _release_bitmap();

    CaptureWindowRef m_wanted;
    HWND m_window = nullptr; // the window followed; null while none is found
    HDC m_screen_dc = nullptr;
    HDC m_memory_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous_bitmap = nullptr;
    void* m_pixels = nullptr; // the DIB section's memory; owned by m_bitmap
    int m_width = 0;
    int m_height = 0;
};

} // namespace brivane
