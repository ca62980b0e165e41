#include "app/display_environment.h"

#include "capture/desktop_session.h"

#include <QStringList>

namespace brivane {

namespace {

QString value_of(const QProcessEnvironment& environment, const char* name)
{
    return environment.value(QString::fromLatin1(name)).trimmed();
}

// The platform Qt will try: the command line's, else the environment's.
QString chosen_platform(const QProcessEnvironment& environment, const QtPlatformOptions& options)
{
    return options.platform.isEmpty() ? value_of(environment, "QT_QPA_PLATFORM") : options.platform.trimmed();
}

#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
// Qt platforms that draw without a window system (tests, VNC, bare framebuffers).
bool needs_no_display(const QString& platform_list)
{
    static const QStringList DISPLAYLESS { QStringLiteral("offscreen"), QStringLiteral("minimal"),
        QStringLiteral("minimalegl"), QStringLiteral("vnc"), QStringLiteral("eglfs"), QStringLiteral("linuxfb"),
        QStringLiteral("vkkhrdisplay") };
    // "name:option=value;other" lists the platforms Qt tries in turn.
    for (const QString& entry : platform_list.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (DISPLAYLESS.contains(entry.section(QLatin1Char(':'), 0, 0).trimmed())) {
            return true;
        }
    }
    return false;
}
#endif

} // namespace

QString missing_display_message(const QProcessEnvironment& environment, const QtPlatformOptions& options)
{
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    const bool display = !value_of(environment, "DISPLAY").isEmpty()
        || !value_of(environment, "WAYLAND_DISPLAY").isEmpty() || !options.display.trimmed().isEmpty();
    if (display || needs_no_display(chosen_platform(environment, options))) {
        return {};
    }
    return QStringLiteral("AI Brivane needs a graphical display and found none (DISPLAY and WAYLAND_DISPLAY are "
                          "unset): start it from a desktop session, or set DISPLAY, for example DISPLAY=:0.");
#else
    Q_UNUSED(environment);
    Q_UNUSED(options);
    return {};
#endif
}

bool is_wayland_session(const QProcessEnvironment& environment)
{
    return is_wayland_desktop(environment.value(QStringLiteral("WAYLAND_DISPLAY")).toStdString(),
        environment.value(QStringLiteral("XDG_SESSION_TYPE")).toStdString());
}

QString preferred_platform(const QProcessEnvironment& environment, const QtPlatformOptions& options)
{
    if (!is_wayland_session(environment) || !chosen_platform(environment, options).isEmpty()
        || value_of(environment, "DISPLAY").isEmpty()) {
        return {};
    }
    return QStringLiteral("xcb");
}

} // namespace brivane
