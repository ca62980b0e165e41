#pragma once
// The headless Wayland desktop that scripts/test-env.sh starts for a test run: sway with one
// output, PipeWire and the screen-cast portal on a private D-Bus session bus. The environment
// names it under BRIVANE_WAYLAND_* only, so that other tests do not take the run for a Wayland
// session; a Wayland test hands the usual variables to what it starts (environment()) or sets
// them in its own process (enter()), and paints the output to give a capture a known picture.

#include "support/scoped_environment.h"

#include <QProcessEnvironment>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brivane::test {

class WaylandDesktop {
public:
    // Reads what the test environment exported.
    WaylandDesktop();

    [[nodiscard]] bool available() const { return m_reason.isEmpty(); }
    // Why it is not there: its packages or the patched portal are missing (the test skips), or it
    // should be there and did not start (the test fails: should_be_available()).
    [[nodiscard]] const QString& unavailable_reason() const { return m_reason; }
    [[nodiscard]] bool should_be_available() const { return m_failed; }

    // `base` with the variables a Wayland session has (WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
    // DBUS_SESSION_BUS_ADDRESS on the private bus, XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP), for a
    // child process.
    [[nodiscard]] QProcessEnvironment environment(
        QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // The same variables set in this process for as long as the result lives. Set them before
    // the first use of QDBusConnection::sessionBus(), which keeps the address it found.
    [[nodiscard]] std::vector<std::unique_ptr<ScopedEnvironment>> enter() const;

    // The private bus, for QDBusConnection::connectToBus().
    [[nodiscard]] const QString& bus_address() const { return m_bus_address; }
    [[nodiscard]] const QString& output_name() const { return m_output; }
    [[nodiscard]] int width() const { return m_width; }
    [[nodiscard]] int height() const { return m_height; }

    // Paints the whole output `rgb` (0xRRGGBB) and waits until the output shows it. Returns an
    // empty string, or what went wrong.
    [[nodiscard]] QString paint(std::uint32_t rgb) const;
    // The output's pixels as 0xRRGGBB at the given points, read from the compositor with grim;
    // nothing when they cannot be read.
    [[nodiscard]] std::optional<std::vector<std::uint32_t>> pixels(
        const std::vector<std::pair<int, int>>& points) const;

private:
    QString m_reason;
    bool m_failed = false;
    QString m_display;
    QString m_runtime_dir;
    QString m_bus_address;
    QString m_sway_socket;
    QString m_output;
    int m_width = 0;
    int m_height = 0;
};

} // namespace brivane::test

// Skips the calling test when the desktop cannot be had here, and fails it when it should have
// started. Use in a test body or SetUp().
#define BRIVANE_REQUIRE_WAYLAND_DESKTOP(desktop)                                                                       \
    do {                                                                                                               \
        if (!(desktop).available()) {                                                                                  \
            if ((desktop).should_be_available()) {                                                                     \
                FAIL() << "the headless Wayland desktop: " << (desktop).unavailable_reason().toStdString();            \
            }                                                                                                          \
            GTEST_SKIP() << "no headless Wayland desktop: " << (desktop).unavailable_reason().toStdString();           \
        }                                                                                                              \
    } while (false)
