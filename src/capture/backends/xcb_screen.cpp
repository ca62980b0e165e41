#include "capture/backends/xcb_screen.h"

#include <cstdlib>
#include <memory>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace brivane {

namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

// Grabs read 32-bit pixels whose bytes, in memory, are blue, green, red and an unused byte.
bool pixels_are_bgrx(const xcb_setup_t* setup, const xcb_screen_t* screen, std::string& error)
{
    int bits_per_pixel = 0;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem != 0; xcb_format_next(&formats)) {
        if (formats.data->depth == screen->root_depth) {
            bits_per_pixel = formats.data->bits_per_pixel;
        }
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem != 0 && visual == nullptr;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem != 0; xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == screen->root_visual) {
                visual = visuals.data;
                break;
            }
        }
    }
    const bool masks_ok = visual != nullptr && visual->red_mask == 0xff0000U && visual->green_mask == 0xff00U
        && visual->blue_mask == 0xffU;
    if (bits_per_pixel != 32 || !masks_ok || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        error = "unsupported X pixel format (depth " + std::to_string(screen->root_depth) + ", "
            + std::to_string(bits_per_pixel) + " bits per pixel)";
        return false;
    }
    return true;
}

} // namespace

std::string describe_x_error(int error_code)
{
    switch (error_code) {
    case XCB_MATCH:
        return "X error BadMatch (area outside the screen?)";
    case XCB_ACCESS:
        return "X error BadAccess";
    case XCB_ALLOC:
        return "X error BadAlloc";
    case XCB_VALUE:
        return "X error BadValue";
    default:
        return "X error " + std::to_string(error_code);
    }
}

XcbScreen::~XcbScreen()
{
    disconnect();
}

bool XcbScreen::connect(std::string& error)
{
    disconnect();
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        const char* display = std::getenv("DISPLAY");
        error = display != nullptr && *display != '\0' ? std::string("cannot open X display ") + display
                                                       : std::string("no X display (DISPLAY is not set)");
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem != 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0 || screens.data == nullptr) {
        xcb_disconnect(connection);
        error = "X display has no screen";
        return false;
    }
    if (!pixels_are_bgrx(setup, screens.data, error)) {
        xcb_disconnect(connection);
        return false;
    }
    m_connection = connection;
    m_root = screens.data->root;
    m_root_width = screens.data->width_in_pixels;
    m_root_height = screens.data->height_in_pixels;
    return true;
}

void XcbScreen::disconnect()
{
    if (m_connection != nullptr) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
    }
}

bool XcbScreen::check_connection(std::string& error) const
{
    if (m_connection == nullptr || xcb_connection_has_error(m_connection) != 0) {
        error = "connection to the X server lost";
        return false;
    }
    return true;
}

bool XcbScreen::read_areas(std::vector<ScreenArea>& areas, std::string& error) const
{
    if (!check_connection(error)) {
        return false;
    }
    areas.clear();
    // The whole desktop, from the root window's current geometry (it follows resolution changes).
    int width = m_root_width;
    int height = m_root_height;
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr));
    if (geometry) {
        width = geometry->width;
        height = geometry->height;
    }
    areas.push_back(ScreenArea { 0, 0, width, height });

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(m_connection, &xcb_randr_id);
    if (randr == nullptr || randr->present == 0) {
        return true; // no RandR: the desktop alone
    }
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(m_connection, xcb_randr_query_version(m_connection, 1, 5), nullptr));
    if (!version) {
        return true;
    }
    if (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5)) {
        XcbReply<xcb_randr_get_monitors_reply_t> monitors(
            xcb_randr_get_monitors_reply(m_connection, xcb_randr_get_monitors(m_connection, m_root, 1), nullptr));
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem != 0;
                 xcb_randr_monitor_info_next(&it)) {
                areas.push_back(ScreenArea { it.data->x, it.data->y, it.data->width, it.data->height });
            }
            return true;
        }
    }
    // Older servers: one area per active CRTC.
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        m_connection, xcb_randr_get_screen_resources_current(m_connection, m_root), nullptr));
    if (!resources) {
        return true;
    }
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    for (int i = 0; i < crtc_count; ++i) {
        XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            m_connection, xcb_randr_get_crtc_info(m_connection, crtcs[i], resources->config_timestamp), nullptr));
        if (crtc && crtc->mode != XCB_NONE && crtc->width > 0 && crtc->height > 0) {
            areas.push_back(ScreenArea { crtc->x, crtc->y, crtc->width, crtc->height });
        }
    }
    return true;
}

} // namespace brivane
