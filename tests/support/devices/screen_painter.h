#pragma once
// A borderless window over the whole test X screen, above every other window, that a test
// fills with colours to stand for the game on screen.

#include <cstdint>
#include <xcb/xcb.h>

namespace brivane::test {

class ScreenPainter {
public:
    ScreenPainter() = default;
    ~ScreenPainter();
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    // Connects to $DISPLAY and shows the window, black. False without a display.
    [[nodiscard]] bool open();
    // Raises the window above the others and fills all of it, or a rectangle of it.
    void fill(std::uint32_t rgb);
    void fill(int x, int y, int width, int height, std::uint32_t rgb);

    [[nodiscard]] int width() const { return m_width; }
    [[nodiscard]] int height() const { return m_height; }

private:
    void sync();

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
    xcb_gcontext_t m_gc = 0;
    int m_width = 0;
    int m_height = 0;
};

} // namespace brivane::test
