#pragma once
// The player's keyboard on the test X display: key presses through xdotool (XTEST), and another
// program that holds a key combination before ours tries to take it.

#include <cstdint>
#include <string>
#include <xcb/xcb.h>

namespace brivane::test {

// Runs `xdotool <arguments>` (e.g. "keydown ctrl+shift+F10"); a failure fails the test.
void xdotool(const std::string& arguments);

// Holds Ctrl+<key> on the root window through its own X connection for as long as it lives.
class ForeignKeyGrab {
public:
    static constexpr std::uint32_t F11 = 0xffc8; // X key symbols
    static constexpr std::uint32_t F12 = 0xffc9;

    explicit ForeignKeyGrab(std::uint32_t key_symbol);
    ~ForeignKeyGrab();
    ForeignKeyGrab(const ForeignKeyGrab&) = delete;
    ForeignKeyGrab& operator=(const ForeignKeyGrab&) = delete;

    // Whether the combination is really held (the display accepted the grab).
    [[nodiscard]] bool held() const { return m_held; }

private:
    xcb_connection_t* m_connection = nullptr;
    bool m_held = false;
};

} // namespace brivane::test
