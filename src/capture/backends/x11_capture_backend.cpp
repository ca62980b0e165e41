#include "capture/backends/x11_capture_backend.h"

#include <cstdlib>
#include <xcb/xcb.h>

namespace brivane {

X11CaptureBackend::~X11CaptureBackend()
{
    close();
}

bool X11CaptureBackend::open(int monitor_index, std::string& error)
{
    close();
    if (!m_screen.connect(error)) {
        return false;
    }
    std::vector<ScreenArea> areas;
    if (!m_screen.read_areas(areas, error)) {
        close();
        return false;
    }
    m_area = choose_screen_area(areas, monitor_index);
    if (m_area.width <= 0 || m_area.height <= 0) {
        error = "empty monitor area";
        close();
        return false;
    }
    m_open = true;
    return true;
}

void X11CaptureBackend::_release_reply()
{
    std::free(m_reply);
    m_reply = nullptr;
}

GrabResult X11CaptureBackend::grab()
{
    GrabResult result;
    if (!m_open) {
        result.status = GrabStatus::failed;
        result.error = "x11 backend is not open";
        return result;
    }
    _release_reply();
    xcb_connection_t* connection = m_screen.connection();
    xcb_generic_error_t* error = nullptr;
    m_reply = xcb_get_image_reply(connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_screen.root(), static_cast<std::int16_t>(m_area.x),
            static_cast<std::int16_t>(m_area.y), static_cast<std::uint16_t>(m_area.width),
            static_cast<std::uint16_t>(m_area.height), ~0U),
        &error);
    if (m_reply == nullptr) {
        result.status = GrabStatus::failed;
        if (error != nullptr) {
            result.error = describe_x_error(error->error_code);
            std::free(error);
        } else if (m_screen.check_connection(result.error)) {
            result.error = "no reply to GetImage";
        }
        return result;
    }
    const std::size_t expected = static_cast<std::size_t>(m_area.width) * static_cast<std::size_t>(m_area.height) * 4;
    if (static_cast<std::size_t>(xcb_get_image_data_length(m_reply)) < expected) {
        _release_reply();
        result.status = GrabStatus::failed;
        result.error = "GetImage returned fewer pixels than asked for";
        return result;
    }
    result.status = GrabStatus::frame;
    result.frame = BgrFrameView { xcb_get_image_data(m_reply), m_area.width, m_area.height, 4,
        static_cast<std::size_t>(m_area.width) * 4 };
    return result;
}

void X11CaptureBackend::close()
{
    _release_reply();
    m_open = false;
    m_screen.disconnect();
}

} // namespace brivane
