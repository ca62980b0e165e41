#pragma once
// A stand-in for the X display's socket that can drop its connections: clients that connect to
// `display()` (TCP on 127.0.0.1) reach the test display through it, and `cut` closes every one of
// them at once, as a display that went away would.

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivane::test {

class XConnectionProxy {
public:
    // Forwards to the display named by DISPLAY (":N").
    XConnectionProxy();
    ~XConnectionProxy();
    XConnectionProxy(const XConnectionProxy&) = delete;
    XConnectionProxy& operator=(const XConnectionProxy&) = delete;

    [[nodiscard]] bool is_open() const { return m_listener >= 0; }
    // The display name that reaches the test display through the proxy.
    [[nodiscard]] std::string display() const { return m_display; }
    // Closes every forwarded connection and takes no new ones.
    void cut();

private:
    void _run();

    std::string m_target; // the display's socket path
    std::string m_display;
    int m_listener = -1;
    std::array<int, 2> m_wake { -1, -1 };
    std::thread m_thread;
};

} // namespace brivane::test
