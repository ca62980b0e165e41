#pragma once
// Grabs with the core protocol's GetImage: works on any X display, local or remote, at the cost of
// the picture travelling through the socket. The fallback after MIT-SHM.

#include "capture/backends/xcb_screen.h"
#include "capture/capture_backend.h"

struct xcb_get_image_reply_t;

namespace brivane {

class X11CaptureBackend final : public CaptureBackend {
public:
    ~X11CaptureBackend() override;

    [[nodiscard]] bool open(int monitor_index, std::string& error) override;
    [[nodiscard]] GrabResult grab() override;
    void close() override;

private:
    void _release_reply();

    XcbScreen m_screen;
    ScreenArea m_area;
    bool m_open = false;
    xcb_get_image_reply_t* m_reply = nullptr; // holds the last frame's pixels
};

} // namespace brivane
