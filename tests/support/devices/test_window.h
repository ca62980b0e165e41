#pragma once
// An ordinary top-level window on the test X display that stands for a game or another program:
// a title, a program name (WM_CLASS) and one colour, which the server paints by itself whenever a
// part of it is uncovered. Tests move, resize, hide, close and reopen it.

#include <cstdint>
#include <string>
#include <xcb/xcb.h>

namespace brivane::test {

struct WindowPlace {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class TestWindow {
public:
    TestWindow() = default;
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    // Connects to $DISPLAY and shows the window above the others. False without a display.
    // An empty title leaves the window untitled.
    [[nodiscard]] bool open(const std::string& program, const std::string& title, WindowPlace place, std::uint32_t rgb);
    // Paints all of the window one colour (also what the server paints on exposure).
    void fill(std::uint32_t rgb);
    void place(WindowPlace place);
    void raise();
    void hide(); // unmapped, as a window manager does with a minimised window
    void show();
    // Destroys the window; open may be called again for a new one.
    void close();

    [[nodiscard]] xcb_window_t id() const { return m_window; }
    [[nodiscard]] xcb_connection_t* connection() const { return m_connection; }

private:
    void _sync();

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
    xcb_gcontext_t m_gc = 0;
    WindowPlace m_place;
};

} // namespace brivane::test
