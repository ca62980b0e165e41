// Whether the program finds a display for its window, and which platform it asks Qt for, from the
// environment and the command line's Qt options.

#include "app/command_line.h"
#include "app/display_environment.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace brivane {
namespace {

QProcessEnvironment environment_of(const std::vector<std::pair<const char*, const char*>>& variables)
{
    QProcessEnvironment environment;
    for (const auto& [name, value] : variables) {
        environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    }
    return environment;
}

QtPlatformOptions options_of(const QStringList& arguments)
{
    const CommandLine command_line = parse_command_line(QStringList { QStringLiteral("ai-brivane") } + arguments, {});
    EXPECT_EQ(command_line.action, CommandLine::Action::run) << arguments.join(' ').toStdString();
    return command_line.qt_platform;
}

TEST(DisplayEnvironment, ADisplayIsMissingOnlyWhenQtWouldHaveNone)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> environment;
        QStringList arguments;
        bool missing;
    };
    const std::vector<Case> cases {
        { {}, {}, true },
        { { { "DISPLAY", "  " }, { "WAYLAND_DISPLAY", "" } }, {}, true },
        { { { "QT_QPA_PLATFORM", "xcb" } }, {}, true },
        { {}, { QStringLiteral("-platform"), QStringLiteral("wayland") }, true },
        { { { "DISPLAY", ":0" } }, {}, false },
        { { { "WAYLAND_DISPLAY", "wayland-0" } }, {}, false },
        { {}, { QStringLiteral("-display"), QStringLiteral(":3") }, false },
        { { { "QT_QPA_PLATFORM", "offscreen" } }, {}, false },
        { { { "QT_QPA_PLATFORM", "minimal:enable_fonts" } }, {}, false },
        { { { "QT_QPA_PLATFORM", "wayland;offscreen" } }, {}, false },
        { {}, { QStringLiteral("-platform=vnc") }, false },
        // The command line's platform wins over the environment's.
        { { { "QT_QPA_PLATFORM", "offscreen" } }, { QStringLiteral("-platform"), QStringLiteral("xcb") }, true },
    };
    for (std::size_t row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(row);
        const Case& c = cases[row];
        const QString message = missing_display_message(environment_of(c.environment), options_of(c.arguments));
        EXPECT_EQ(!message.isEmpty(), c.missing);
        if (c.missing) {
            EXPECT_TRUE(message.startsWith(QStringLiteral("AI Brivane needs a graphical display")));
            EXPECT_FALSE(message.contains(QLatin1Char('\n')));
        }
    }
}

TEST(DisplayEnvironment, AWaylandSessionRunsTheWindowThroughXWaylandUnlessTheUserChose)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> environment;
        QStringList arguments;
        bool wayland;
        const char* platform;
    };
    const std::vector<Case> cases {
        { { { "DISPLAY", ":0" } }, {}, false, "" },
        { { { "DISPLAY", ":0" }, { "XDG_SESSION_TYPE", "x11" } }, {}, false, "" },
        { { { "DISPLAY", ":0" }, { "XDG_SESSION_TYPE", "wayland" } }, {}, true, "xcb" },
        { { { "DISPLAY", ":0" }, { "WAYLAND_DISPLAY", "wayland-0" } }, {}, true, "xcb" },
        // No XWayland: Qt's own choice.
        { { { "WAYLAND_DISPLAY", "wayland-0" }, { "XDG_SESSION_TYPE", "wayland" } }, {}, true, "" },
        // The user's choice stays.
        { { { "DISPLAY", ":0" }, { "WAYLAND_DISPLAY", "wayland-0" }, { "QT_QPA_PLATFORM", "wayland" } }, {}, true, "" },
        { { { "DISPLAY", ":0" }, { "XDG_SESSION_TYPE", "wayland" } },
            { QStringLiteral("-platform"), QStringLiteral("offscreen") }, true, "" },
    };
    for (std::size_t row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(row);
        const Case& c = cases[row];
        const QProcessEnvironment environment = environment_of(c.environment);
        EXPECT_EQ(is_wayland_session(environment), c.wayland);
        EXPECT_EQ(preferred_platform(environment, options_of(c.arguments)), QString::fromLatin1(c.platform));
    }
}

} // namespace
} // namespace brivane
