#pragma once
// A connection to the X server for screen grabs: the root window of the default screen, a check
// that its pixels arrive as B, G, R, X bytes, and the area list (the whole root window first, then
// the RandR monitors in the server's order).

#include "capture/capture_backend.h"

#include <string>
#include <vector>

struct xcb_connection_t;

namespace brivane {

class XcbScreen {
public:
    XcbScreen() = default;
    ~XcbScreen();
    XcbScreen(const XcbScreen&) = delete;
    XcbScreen& operator=(const XcbScreen&) = delete;

    // Connects to $DISPLAY. Returns false with the reason in `error`.
    [[nodiscard]] bool connect(std::string& error);
    void disconnect();

    [[nodiscard]] bool read_areas(std::vector<ScreenArea>& areas, std::string& error) const;
    // Fails with a reason when the connection broke.
    [[nodiscard]] bool check_connection(std::string& error) const;

    [[nodiscard]] xcb_connection_t* connection() const { return m_connection; }
    [[nodiscard]] unsigned root() const { return m_root; }

private:
    xcb_connection_t* m_connection = nullptr;
    unsigned m_root = 0;
    int m_root_width = 0;
    int m_root_height = 0;
};

// Text for an X protocol error.
[[nodiscard]] std::string describe_x_error(int error_code);

} // namespace brivane
