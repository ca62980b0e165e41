#include "support/devices/test_keyboard.h"

#include <gtest/gtest.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace brivane::test {

void xdotool(const std::string& arguments)
{
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
}

ForeignKeyGrab::ForeignKeyGrab(std::uint32_t key_symbol)
{
    m_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_connection) != 0) {
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, key_symbol);
    if (codes != nullptr) {
        xcb_generic_error_t* problem = xcb_request_check(m_connection,
            xcb_grab_key_checked(
                m_connection, 1, root, XCB_MOD_MASK_CONTROL, codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        m_held = problem == nullptr;
        std::free(problem);
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);
}

ForeignKeyGrab::~ForeignKeyGrab()
{
    xcb_disconnect(m_connection);
}

} // namespace brivane::test
