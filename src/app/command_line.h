#pragma once
// The program's command line:
//   ai-brivane [--start gpt|gemini] [--help] [--version] [Qt's own options]
//   ai-brivane --stop | --mic on|off|toggle | --look-now
// --start begins a session of that stack right after start-up, the way the user would: switch to
// that provider's page and press its "ゲームをはじめる" button. When a copy already runs from the
// same folder, the start is handed to it instead. The other three are requests for the running
// copy (handy for stream-deck buttons). Qt's own options (-platform, -style, -display, ...) are
// left for the GUI application; anything else is a usage error.

#include "app/display_environment.h"

#include <QString>
#include <QStringList>

namespace brivane {

class StartupWiring;

struct CommandLine {
    enum class Action {
        run, // start the program (perhaps with a session)
        help, // print `text` to standard output, exit 0
        version, // print `text` to standard output, exit 0
        usage_error, // print `text` to standard error, exit USAGE_ERROR_STATUS
        request, // send `request` to the running copy; without one, exit NOT_RUNNING_STATUS
    };
    static constexpr int USAGE_ERROR_STATUS = 2;
    static constexpr int NOT_RUNNING_STATUS = 1;

    Action action = Action::run;
    QString start_provider; // "gpt", "gemini", or empty for no session
    QString text;
    QtPlatformOptions qt_platform; // Qt's -platform and -display, as given (they stay for Qt too)
    QString request; // for Action::request: "stop", "mic on|off|toggle" or "look-now"
};

// `arguments` as the process received them, the program's name first. Needs no application object.
[[nodiscard]] CommandLine parse_command_line(const QStringList& arguments, const QString& version);

// Presses the start button of the provider's page after switching the shell to it, as a user
// would. Does nothing for an empty provider. Call on the GUI thread once the event loop runs.
void press_start(StartupWiring& wiring, const QString& provider);

} // namespace brivane
