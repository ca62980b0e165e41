#include "support/devices/screen_painter.h"

#include <cstdlib>

namespace brivane::test {

ScreenPainter::~ScreenPainter()
{
    if (m_connection != nullptr) {
        xcb_disconnect(m_connection);
    }
}

bool ScreenPainter::open()
{
    m_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_connection) != 0) {
        return false;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    m_width = screen->width_in_pixels;
    m_height = screen->height_in_pixels;
    m_window = xcb_generate_id(m_connection);
    const std::uint32_t values[] = { screen->black_pixel, 1 };
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0,
        static_cast<std::uint16_t>(m_width), static_cast<std::uint16_t>(m_height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    m_gc = xcb_generate_id(m_connection);
    xcb_create_gc(m_connection, m_gc, m_window, 0, nullptr);
    fill(0x000000);
    return true;
}

void ScreenPainter::fill(std::uint32_t rgb)
{
    fill(0, 0, m_width, m_height, rgb);
}

void ScreenPainter::fill(int x, int y, int width, int height, std::uint32_t rgb)
{
    if (m_window == 0) {
        return;
    }
    xcb_map_window(m_connection, m_window);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_change_gc(m_connection, m_gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rectangle { static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height) };
    xcb_poly_fill_rectangle(m_connection, m_window, m_gc, 1, &rectangle);
    sync();
}

void ScreenPainter::sync()
{
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

} // namespace brivane::test
