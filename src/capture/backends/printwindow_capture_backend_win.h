#pragma once
// Grabs one window's content with PrintWindow and full-content rendering (PW_RENDERFULLCONTENT,
// which also takes windows drawn by DirectX or DWM) into a 32-bit top-down DIB section of the
// window's client area, so that windows in front of it do not show. Follows size changes; a
// window that closes is searched for again on each grab by its program and title.

#include "capture/backends/windows_screen_win.h"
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
    CaptureWindowRef m_wanted;
    HWND m_window = nullptr; // the window followed; null while none is found
    DibCanvas m_canvas;
};

} // namespace brivane
