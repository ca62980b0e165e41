#pragma once
// Grabs one window's own pixels through the Composite extension: the window is redirected (the
// server keeps its content off screen as well as drawing it), and each grab names the window's
// current pixmap and reads it, so other windows covering it do not show and size changes are
// followed. A window that closes is searched for again on each grab by its program and title.

#include "capture/backends/x11_window_list.h"
#include "capture/backends/xcb_screen.h"
#include "capture/capture_backend.h"
#include "capture/capture_target.h"

#include <memory>

namespace brivane {

class X11WindowCaptureBackend final : public CaptureBackend {
public:
    explicit X11WindowCaptureBackend(CaptureWindowRef wanted);
    ~X11WindowCaptureBackend() override;
    X11WindowCaptureBackend(const X11WindowCaptureBackend&) = delete;
    X11WindowCaptureBackend& operator=(const X11WindowCaptureBackend&) = delete;

    // The monitor index plays no part.
    [[nodiscard]] bool open(int monitor_index, std::string& error) override;
    [[nodiscard]] GrabResult grab() override;
    void close() override;

private:
    [[nodiscard]] bool _find_window();
    void _forget_window();
    void _release_reply();
    [[nodiscard]] bool _has_32_bit_pixels(int depth) const;

    CaptureWindowRef m_wanted;
    XcbScreen m_screen;
    std::unique_ptr<X11WindowList> m_list;
    unsigned m_window = 0; // the window followed; 0 while none is found
    struct xcb_get_image_reply_t* m_reply = nullptr; // holds the last frame's pixels
};

} // namespace brivane
