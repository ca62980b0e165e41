// What a Wayland test learns from the test environment's variables: whether to run, skip or fail.

#include "support/scoped_environment.h"
#include "support/wayland/wayland_desktop.h"

#include <gtest/gtest.h>

#include <array>

namespace brivane::test {
namespace {

constexpr std::array<const char*, 8> VARIABLES = { "BRIVANE_WAYLAND_UNAVAILABLE", "BRIVANE_WAYLAND_FAILED",
    "BRIVANE_WAYLAND_DISPLAY", "BRIVANE_WAYLAND_RUNTIME_DIR", "BRIVANE_WAYLAND_DBUS", "BRIVANE_WAYLAND_SWAYSOCK",
    "BRIVANE_WAYLAND_OUTPUT", "BRIVANE_WAYLAND_OUTPUT_SIZE" };

struct Case {
    const char* name;
    std::array<const char*, 8> values; // in the order of VARIABLES; null: not set
    bool available;
    bool should_be_available;
    const char* reason_part;
};

TEST(WaylandDesktop, TellsFromTheEnvironmentWhetherToRunSkipOrFail)
{
    const std::array<Case, 6> cases = { {
        { "complete",
            { nullptr, nullptr, "wayland-1", "/run/w", "unix:path=/run/bus", "/run/w/sway.sock", "HEADLESS-1",
                "1280x720" },
            true, false, "" },
        { "outside the test environment", {}, false, false, "scripts/run-tests.sh" },
        { "packages missing", { "missing: sway", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }, false,
            false, "missing: sway" },
        { "did not start", { "it did not start", "1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }, false,
            true, "it did not start" },
        { "half exported",
            { nullptr, nullptr, "wayland-1", "/run/w", nullptr, "/run/w/sway.sock", "HEADLESS-1", "1280x720" }, false,
            true, "BRIVANE_WAYLAND_" },
        { "output size unreadable",
            { nullptr, nullptr, "wayland-1", "/run/w", "unix:path=/run/bus", "/run/w/sway.sock", "HEADLESS-1", "wide" },
            false, true, "BRIVANE_WAYLAND_" },
    } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnvironment>> environment;
        for (std::size_t i = 0; i < VARIABLES.size(); ++i) {
            environment.push_back(std::make_unique<ScopedEnvironment>(VARIABLES[i], c.values[i]));
        }
        const WaylandDesktop desktop;
        EXPECT_EQ(desktop.available(), c.available);
        EXPECT_EQ(desktop.should_be_available(), c.should_be_available);
        EXPECT_TRUE(desktop.unavailable_reason().contains(QString::fromUtf8(c.reason_part)))
            << desktop.unavailable_reason().toStdString();
    }
}

TEST(WaylandDesktop, GivesAWaylandSessionsVariablesToAChildOrThisProcess)
{
    const std::array<const char*, 8> values = { nullptr, nullptr, "wayland-3", "/run/w", "unix:path=/run/bus",
        "/run/w/sway.sock", "HEADLESS-1", "640x480" };
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    for (std::size_t i = 0; i < VARIABLES.size(); ++i) {
        environment.push_back(std::make_unique<ScopedEnvironment>(VARIABLES[i], values[i]));
    }
    const ScopedEnvironment no_session_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    const ScopedEnvironment no_wayland("WAYLAND_DISPLAY", nullptr);
    const WaylandDesktop desktop;
    ASSERT_TRUE(desktop.available());
    EXPECT_EQ(desktop.width(), 640);
    EXPECT_EQ(desktop.height(), 480);

    QProcessEnvironment base;
    base.insert(QStringLiteral("DISPLAY"), QStringLiteral(":5"));
    const QProcessEnvironment child = desktop.environment(base);
    EXPECT_EQ(child.value(QStringLiteral("DISPLAY")), QStringLiteral(":5"));
    EXPECT_EQ(child.value(QStringLiteral("WAYLAND_DISPLAY")), QStringLiteral("wayland-3"));
    EXPECT_EQ(child.value(QStringLiteral("XDG_RUNTIME_DIR")), QStringLiteral("/run/w"));
    EXPECT_EQ(child.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("unix:path=/run/bus"));
    EXPECT_EQ(child.value(QStringLiteral("XDG_SESSION_TYPE")), QStringLiteral("wayland"));

    {
        const auto session = desktop.enter();
        EXPECT_EQ(qEnvironmentVariable("WAYLAND_DISPLAY"), QStringLiteral("wayland-3"));
        EXPECT_EQ(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/run/bus"));
    }
    EXPECT_FALSE(qEnvironmentVariableIsSet("WAYLAND_DISPLAY"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
}

} // namespace
} // namespace brivane::test
