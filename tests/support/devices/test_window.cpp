#include "support/devices/test_window.h"

#include <cstdlib>
#include <cstring>

namespace brivane::test {

namespace {

xcb_atom_t intern(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

TestWindow::~TestWindow()
{
    close();
    if (m_connection != nullptr) {
        xcb_disconnect(m_connection);
    }
}

bool TestWindow::open(const std::string& program, const std::string& title, WindowPlace place, std::uint32_t rgb)
{
    close();
    if (m_connection == nullptr) {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection) != 0) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
            return false;
        }
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    m_place = place;
    m_window = xcb_generate_id(m_connection);
    const std::uint32_t values[] = { rgb };
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, static_cast<std::int16_t>(place.x),
        static_cast<std::int16_t>(place.y), static_cast<std::uint16_t>(place.width),
        static_cast<std::uint16_t>(place.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
        XCB_CW_BACK_PIXEL, values);
    // WM_CLASS: instance and class, each ending in a zero byte.
    const std::string wm_class = program + '\0' + program + '\0';
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    if (!title.empty()) {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, intern(m_connection, "_NET_WM_NAME"),
            intern(m_connection, "UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()), title.data());
    }
    m_gc = xcb_generate_id(m_connection);
    xcb_create_gc(m_connection, m_gc, m_window, 0, nullptr);
    xcb_map_window(m_connection, m_window);
    fill(rgb);
    return true;
}

void TestWindow::fill(std::uint32_t rgb)
{
    if (m_window == 0) {
        return;
    }
    xcb_change_window_attributes(m_connection, m_window, XCB_CW_BACK_PIXEL, &rgb);
    xcb_change_gc(m_connection, m_gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all { 0, 0, static_cast<std::uint16_t>(m_place.width),
        static_cast<std::uint16_t>(m_place.height) };
    xcb_poly_fill_rectangle(m_connection, m_window, m_gc, 1, &all);
    _sync();
}

void TestWindow::place(WindowPlace place)
{
    m_place = place;
    const std::uint32_t values[] = { static_cast<std::uint32_t>(place.x), static_cast<std::uint32_t>(place.y),
        static_cast<std::uint32_t>(place.width), static_cast<std::uint32_t>(place.height) };
    xcb_configure_window(m_connection, m_window,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    _sync();
}

void TestWindow::raise()
{
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    _sync();
}

void TestWindow::hide()
{
    xcb_unmap_window(m_connection, m_window);
    _sync();
}

void TestWindow::show()
{
    xcb_map_window(m_connection, m_window);
    _sync();
}

void TestWindow::close()
{
    if (m_window == 0) {
        return;
    }
    xcb_free_gc(m_connection, m_gc);
    xcb_destroy_window(m_connection, m_window);
    m_window = 0;
    _sync();
}

void TestWindow::_sync()
{
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

} // namespace brivane::test
