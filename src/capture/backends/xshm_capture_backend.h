#pragma once
// Grabs through the X server's MIT shared-memory extension: the server writes each grab straight
// into a segment mapped by both sides, so a 1080p grab copies the picture once. Local displays only.

#include "capture/backends/xcb_screen.h"
#include "capture/capture_backend.h"

namespace brivane {

class XshmCaptureBackend final : public CaptureBackend {
public:
    ~XshmCaptureBackend() override;

    [[nodiscard]] bool open(int monitor_index, std::string& error) override;
    [[nodiscard]] GrabResult grab() override;
    void close() override;

private:
    XcbScreen m_screen;
    ScreenArea m_area;
    int m_shm_id = -1;
    void* m_pixels = nullptr;
    unsigned m_segment = 0;
    bool m_attached = false;
};

} // namespace brivane
