#pragma once
// The top-level windows of an X display: the window manager's client list (_NET_CLIENT_LIST) when
// there is one, else the root window's mapped children (a desktop without a window manager). Each
// with its title (_NET_WM_NAME, else WM_NAME) and program (the class of WM_CLASS); windows without a
// title are left out.

#include "capture/capture_target.h"

#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace brivane {

class X11WindowList {
public:
    // Looks up the property names it reads once; the connection must outlive it.
    X11WindowList(xcb_connection_t* connection, xcb_window_t root);

    [[nodiscard]] std::vector<CaptureWindowInfo> windows() const;
    // Whether `window` is drawn now: mapped and viewable, and not marked hidden (minimised) by the
    // window manager. False for a window that no longer exists.
    [[nodiscard]] bool is_shown(xcb_window_t window) const;

private:
    [[nodiscard]] std::vector<xcb_window_t> _top_level_windows() const;
    [[nodiscard]] std::string _title(xcb_window_t window) const;
    [[nodiscard]] bool _is_hidden(xcb_window_t window) const;

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    xcb_atom_t m_client_list;
    xcb_atom_t m_net_wm_name;
    xcb_atom_t m_utf8_string;
    xcb_atom_t m_net_wm_state;
    xcb_atom_t m_state_hidden;
};

} // namespace brivane
