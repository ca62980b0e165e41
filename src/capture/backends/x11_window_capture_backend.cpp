#include "capture/backends/x11_window_capture_backend.h"

#include <cstdlib>
#include <utility>
#include <xcb/composite.h>
#include <xcb/xcb.h>

namespace brivane {

namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

// Ignores the outcome of a request whose failure changes nothing (its error is not left queued).
void discard_error(xcb_connection_t* connection, xcb_void_cookie_t cookie)
{
    std::free(xcb_request_check(connection, cookie));
}

GrabResult missing()
{
    return GrabResult { GrabStatus::target_missing, {}, {} };
}

GrabResult failed(std::string error)
{
    return GrabResult { GrabStatus::failed, {}, std::move(error) };
}

} // namespace

X11WindowCaptureBackend::X11WindowCaptureBackend(CaptureWindowRef wanted)
    : m_wanted(std::move(wanted))
{
}

X11WindowCaptureBackend::~X11WindowCaptureBackend()
{
    close();
}

bool X11WindowCaptureBackend::open(int /*monitor_index*/, std::string& error)
{
    close();
    if (!m_screen.connect(error)) {
        return false;
    }
    xcb_connection_t* connection = m_screen.connection();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_composite_id);
    if (extension == nullptr || extension->present == 0) {
        error = "the X server has no Composite extension";
        close();
        return false;
    }
    // Naming a window's pixmap came with version 0.2.
    XcbReply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(connection, xcb_composite_query_version(connection, 0, 4), nullptr));
    if (!version || (version->major_version == 0 && version->minor_version < 2)) {
        error = "the X server's Composite extension is older than 0.2";
        close();
        return false;
    }
    m_list = std::make_unique<X11WindowList>(connection, m_screen.root());
    return true;
}

bool X11WindowCaptureBackend::_find_window()
{
    const std::vector<CaptureWindowInfo> windows = m_list->windows();
    const CaptureWindowInfo* found = find_capture_window(windows, m_wanted);
    if (found == nullptr) {
        return false;
    }
    m_window = static_cast<unsigned>(found->id);
    // Automatic redirection keeps the window on screen as before. A compositing window manager
    // may already have redirected it; its pixmap is then there all the same.
    discard_error(m_screen.connection(),
        xcb_composite_redirect_window_checked(m_screen.connection(), m_window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    return true;
}

void X11WindowCaptureBackend::_forget_window()
{
    if (m_window != 0 && m_screen.connection() != nullptr) {
        discard_error(m_screen.connection(),
            xcb_composite_unredirect_window_checked(
                m_screen.connection(), m_window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    }
    m_window = 0;
}

void X11WindowCaptureBackend::_release_reply()
{
    std::free(m_reply);
    m_reply = nullptr;
}

bool X11WindowCaptureBackend::_has_32_bit_pixels(int depth) const
{
    const xcb_setup_t* setup = xcb_get_setup(m_screen.connection());
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem != 0; xcb_format_next(&formats)) {
        if (formats.data->depth == depth) {
            return formats.data->bits_per_pixel == 32;
        }
    }
    return false;
}

GrabResult X11WindowCaptureBackend::grab()
{
    if (!m_list) {
        return failed("composite backend is not open");
    }
    _release_reply();
    std::string lost;
    if (!m_screen.check_connection(lost)) {
        return failed(lost);
    }
    if (m_window == 0 && !_find_window()) {
        return missing();
    }
    if (!m_list->is_shown(m_window)) {
        // Minimised or closed. A closed window is searched for again next time; a minimised one
        // is kept, as it keeps its id.
        XcbReply<xcb_get_geometry_reply_t> still_there(
            xcb_get_geometry_reply(m_screen.connection(), xcb_get_geometry(m_screen.connection(), m_window), nullptr));
        if (!still_there) {
            m_window = 0;
        }
        return missing();
    }

    xcb_connection_t* connection = m_screen.connection();
    // The window's current pixmap: a new one after each resize, so it is named for every grab.
    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_composite_name_window_pixmap_checked(connection, m_window, pixmap));
    if (error != nullptr) {
        // The window went away between the check and the naming.
        std::free(error);
        return missing();
    }
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, pixmap), nullptr));
    if (geometry && geometry->width > 0 && geometry->height > 0) {
        m_reply = xcb_get_image_reply(connection,
            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, geometry->width, geometry->height, ~0U),
            &error);
    }
    xcb_free_pixmap(connection, pixmap);
    if (m_reply == nullptr) {
        GrabResult result = failed(error != nullptr ? describe_x_error(error->error_code) : "no reply to GetImage");
        std::free(error);
        return result;
    }
    const int width = geometry->width;
    const int height = geometry->height;
    const std::size_t expected = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (!_has_32_bit_pixels(m_reply->depth)
        || static_cast<std::size_t>(xcb_get_image_data_length(m_reply)) < expected) {
        const int depth = m_reply->depth;
        _release_reply();
        return failed("unsupported window pixel format (depth " + std::to_string(depth) + ")");
    }
    GrabResult result;
    result.status = GrabStatus::frame;
    result.frame = BgrFrameView { xcb_get_image_data(m_reply), width, height, 4, static_cast<std::size_t>(width) * 4 };
    return result;
}

void X11WindowCaptureBackend::close()
{
    _release_reply();
    _forget_window();
    m_list.reset();
    m_screen.disconnect();
}

} // namespace brivane
