#include "app/command_line.h"

#include "app/startup_wiring.h"
#include "ui/app_shell_window.h"
#include "ui/gemini_window.h"
#include "ui/main_window.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QPushButton>

#include <array>
#include <string_view>
#include <utility>

namespace brivane {

namespace {

struct QtOption {
    std::string_view name;
    bool takes_value;
};

// The options QGuiApplication, QApplication and the X11 platform read themselves.
constexpr std::array<QtOption, 21> QT_OPTIONS { {
    { "platform", true },
    { "platformpluginpath", true },
    { "platformtheme", true },
    { "plugin", true },
    { "qwindowgeometry", true },
    { "qwindowicon", true },
    { "qwindowtitle", true },
    { "session", true },
    { "display", true },
    { "geometry", true },
    { "name", true },
    { "title", true },
    { "visual", true },
    { "style", true },
    { "stylesheet", true },
    { "qmljsdebugger", false }, // only as -qmljsdebugger=...
    { "reverse", false },
    { "widgetcount", false },
    { "nograb", false },
    { "dograb", false },
    { "sync", false },
} };

// How many arguments from `index` on belong to a Qt option (0: none). The values of -platform and
// -display are noted in `platform`.
int qt_option_length(const QStringList& arguments, qsizetype index, QtPlatformOptions& platform)
{
    QString argument = arguments[index];
    if (argument.startsWith(QLatin1String("--"))) {
        argument.remove(0, 2);
    } else if (argument.startsWith(QLatin1Char('-'))) {
        argument.remove(0, 1);
    } else {
        return 0;
    }
    const qsizetype equals = argument.indexOf(QLatin1Char('='));
    const QString name = equals < 0 ? argument : argument.left(equals);
    for (const QtOption& option : QT_OPTIONS) {
        if (name != QLatin1String(option.name.data(), static_cast<qsizetype>(option.name.size()))) {
            continue;
        }
        int length = 1;
        QString value;
        if (equals >= 0) {
            value = argument.mid(equals + 1);
        } else if (option.takes_value && index + 1 < arguments.size()) {
            length = 2;
            value = arguments[index + 1];
        }
        if (name == QLatin1String("platform")) {
            platform.platform = value;
        } else if (name == QLatin1String("display")) {
            platform.display = value;
        }
        return length;
    }
    return 0;
}

QString help_text(const QString& program)
{
    return QStringLiteral("Usage: %1 [options]\n"
                          "AI Brivane: a voice companion that watches your game and talks with you.\n"
                          "\n"
                          "Options:\n"
                          "  --start <gpt|gemini>  Start a session of the GPT or the Gemini version right after\n"
                          "                        start-up, as if its \u300c\u30b2\u30fc\u30e0\u3092\u306f\u3058"
                          "\u3081\u308b\u300d button had been pressed.\n"
                          "  --stop                End the running copy's session.\n"
                          "  --mic <on|off|toggle> Switch the running copy's microphone.\n"
                          "  --look-now            Make the running copy look at the screen now and comment.\n"
                          "  -h, --help            Show this help and exit.\n"
                          "  -v, --version         Show the version and exit.\n"
                          "\n"
                          "A second start hands --start to the copy that already runs and shows its window.\n"
                          "--stop, --mic and --look-now need a running copy; without one they exit with status 1.\n"
                          "Qt's own options (-platform, -style, -display, ...) are passed on to Qt.\n")
        .arg(program);
}

CommandLine usage_error(const QString& program, const QString& problem)
{
    return { CommandLine::Action::usage_error, {},
        program + QStringLiteral(": ") + problem + QLatin1Char('\n') + help_text(program) };
}

} // namespace

CommandLine parse_command_line(const QStringList& arguments, const QString& version)
{
    const QString program = arguments.isEmpty() || arguments.constFirst().isEmpty()
        ? QStringLiteral("ai-brivane")
        : QFileInfo(arguments.constFirst()).fileName();

    QStringList ours { program };
    QtPlatformOptions qt_platform;
    for (qsizetype i = 1; i < arguments.size();) {
        if (arguments[i] == QLatin1String("--")) {
            ours << arguments.mid(i); // the parser reports what follows as stray arguments
            break;
        }
        const int qt_length = qt_option_length(arguments, i, qt_platform);
        if (qt_length > 0) {
            i += qt_length;
            continue;
        }
        ours << arguments[i];
        ++i;
    }

    QCommandLineParser parser;
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption show_version = parser.addVersionOption();
    const QCommandLineOption start(
        QStringLiteral("start"), QStringLiteral("Start a session."), QStringLiteral("gpt|gemini"));
    parser.addOption(start);
    const QCommandLineOption stop(QStringLiteral("stop"), QStringLiteral("End the running copy's session."));
    parser.addOption(stop);
    const QCommandLineOption microphone(QStringLiteral("mic"), QStringLiteral("Switch the running copy's microphone."),
        QStringLiteral("on|off|toggle"));
    parser.addOption(microphone);
    const QCommandLineOption look_now(QStringLiteral("look-now"), QStringLiteral("Look at the screen now."));
    parser.addOption(look_now);
    if (!parser.parse(ours)) {
        return usage_error(program, parser.errorText());
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usage_error(
            program, QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));
    }
    if (parser.isSet(help)) {
        return { CommandLine::Action::help, {}, help_text(program) };
    }
    if (parser.isSet(show_version)) {
        return { CommandLine::Action::version, {}, QStringLiteral("AI Brivane %1\n").arg(version) };
    }
    const QStringList starts = parser.values(start);
    if (starts.size() > 1) {
        return usage_error(program, QStringLiteral("--start may be given only once."));
    }
    const QStringList microphones = parser.values(microphone);
    const int requests = (parser.isSet(stop) ? 1 : 0) + static_cast<int>(microphones.size())
        + (parser.isSet(look_now) ? 1 : 0) + static_cast<int>(starts.size());
    if (requests > 1) {
        return usage_error(program, QStringLiteral("--start, --stop, --mic and --look-now go one at a time."));
    }
    const auto request = [](QString what) {
        CommandLine line;
        line.action = CommandLine::Action::request;
        line.request = std::move(what);
        return line;
    };
    if (parser.isSet(stop)) {
        return request(QStringLiteral("stop"));
    }
    if (parser.isSet(look_now)) {
        return request(QStringLiteral("look-now"));
    }
    if (!microphones.isEmpty()) {
        const QString how = microphones.constFirst().trimmed().toLower();
        if (how != QLatin1String("on") && how != QLatin1String("off") && how != QLatin1String("toggle")) {
            return usage_error(
                program, QStringLiteral("--mic takes on, off or toggle, not '%1'.").arg(microphones.constFirst()));
        }
        return request(QStringLiteral("mic ") + how);
    }
    CommandLine result;
    result.qt_platform = qt_platform;
    if (!starts.isEmpty()) {
        const QString provider = starts.constFirst().trimmed().toLower();
        if (provider != QLatin1String("gpt") && provider != QLatin1String("gemini")) {
            return usage_error(
                program, QStringLiteral("--start takes gpt or gemini, not '%1'.").arg(starts.constFirst()));
        }
        result.start_provider = provider;
    }
    return result;
}

void press_start(StartupWiring& wiring, const QString& provider)
{
    QWidget* page = nullptr;
    if (provider == QLatin1String("gpt")) {
        page = &wiring.gpt_window();
    } else if (provider == QLatin1String("gemini")) {
        page = &wiring.gemini_window();
    } else {
        return;
    }
    // First the provider button, then the page's own start button: the same path as the user's
    // clicks, through the shell's rules and the settings the window collects.
    wiring.shell()._switch_mode(provider);
    auto* button = page->findChild<QPushButton*>(QStringLiteral("startButton"));
    if (button != nullptr && button->isEnabled()) {
        button->click();
    }
}

} // namespace brivane
