#include "capture/backends/x11_window_list.h"

#include "capture/backends/xcb_screen.h"
#include "common/text.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace brivane {

namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

// Properties longer than this are cut (4-byte units); titles and class names are far shorter.
constexpr std::uint32_t MAX_PROPERTY_UNITS = 4096;

xcb_atom_t intern(xcb_connection_t* connection, std::string_view name)
{
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

XcbReply<xcb_get_property_reply_t> property(
    xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    return XcbReply<xcb_get_property_reply_t>(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, type, 0, MAX_PROPERTY_UNITS), nullptr));
}

std::string property_bytes(const xcb_get_property_reply_t* reply)
{
    if (reply == nullptr || reply->type == XCB_ATOM_NONE || reply->format != 8) {
        return {};
    }
    return std::string(static_cast<const char*>(xcb_get_property_value(reply)),
        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

std::string latin1_to_utf8(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

// WM_CLASS holds "instance\0class\0"; the class names the program ("firefox", "obs", "Game.exe").
std::string window_program(xcb_connection_t* connection, xcb_window_t window)
{
    const std::string both
        = property_bytes(property(connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).get());
    const std::size_t end_of_instance = both.find('\0');
    std::string instance = both.substr(0, end_of_instance);
    std::string program;
    if (end_of_instance != std::string::npos) {
        const std::string rest = both.substr(end_of_instance + 1);
        program = rest.substr(0, rest.find('\0'));
    }
    if (program.empty()) {
        program = std::move(instance);
    }
    program = latin1_to_utf8(program);
    return truncate_code_points(trim_white_space(program), MAX_WINDOW_PROGRAM_TEXT);
}

bool is_viewable(xcb_connection_t* connection, xcb_window_t window)
{
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

} // namespace

X11WindowList::X11WindowList(xcb_connection_t* connection, xcb_window_t root)
    : m_connection(connection)
    , m_root(root)
    , m_client_list(intern(connection, "_NET_CLIENT_LIST"))
    , m_net_wm_name(intern(connection, "_NET_WM_NAME"))
    , m_utf8_string(intern(connection, "UTF8_STRING"))
    , m_net_wm_state(intern(connection, "_NET_WM_STATE"))
    , m_state_hidden(intern(connection, "_NET_WM_STATE_HIDDEN"))
{
}

std::vector<xcb_window_t> X11WindowList::_top_level_windows() const
{
    std::vector<xcb_window_t> windows;
    const auto clients = property(m_connection, m_root, m_client_list, XCB_ATOM_WINDOW);
    if (clients && clients->type == XCB_ATOM_WINDOW && clients->format == 32) {
        const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(clients.get()));
        windows.assign(values, values + xcb_get_property_value_length(clients.get()) / 4);
        return windows;
    }
    // No window manager: the root's children are the top-level windows, many of them never shown.
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
    if (!tree) {
        return windows;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (is_viewable(m_connection, children[i])) {
            windows.push_back(children[i]);
        }
    }
    return windows;
}

std::string X11WindowList::_title(xcb_window_t window) const
{
    const auto utf8 = property(m_connection, window, m_net_wm_name, m_utf8_string);
    std::string title = property_bytes(utf8.get());
    if (title.empty()) {
        const auto legacy = property(m_connection, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
        title = property_bytes(legacy.get());
        if (legacy && legacy->type == XCB_ATOM_STRING) {
            title = latin1_to_utf8(title);
        }
    }
    return is_valid_utf8(title) ? normalised_window_title(title) : std::string();
}

bool X11WindowList::_is_hidden(xcb_window_t window) const
{
    const auto state = property(m_connection, window, m_net_wm_state, XCB_ATOM_ATOM);
    if (!state || state->format != 32) {
        return false;
    }
    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
    const int count = xcb_get_property_value_length(state.get()) / 4;
    for (int i = 0; i < count; ++i) {
        if (values[i] == m_state_hidden) {
            return true;
        }
    }
    return false;
}

bool X11WindowList::is_shown(xcb_window_t window) const
{
    return is_viewable(m_connection, window) && !_is_hidden(window);
}

std::vector<CaptureWindowInfo> X11WindowList::windows() const
{
    std::vector<CaptureWindowInfo> listed;
    for (const xcb_window_t window : _top_level_windows()) {
        CaptureWindowInfo info;
        info.id = window;
        info.title = _title(window);
        if (info.title.empty()) {
            continue;
        }
        info.program = window_program(m_connection, window);
        info.shown = is_shown(window);
        listed.push_back(std::move(info));
    }
    return listed;
}

std::vector<CaptureWindowInfo> list_capture_windows()
{
    XcbScreen screen;
    std::string error;
    if (!screen.connect(error)) {
        return {};
    }
    return X11WindowList(screen.connection(), screen.root()).windows();
}

} // namespace brivane
