// The program's entry point: reads the command line, makes sure there is a display for the window
// (and on a Wayland desktop runs it through XWayland), finds the application root, opens the log,
// loads both stacks' settings before Qt exists, creates the Qt application with the program's
// names, shows the window (starting a session when --start asks for one) and runs the event loop,
// whose result is the exit status.
#include "app/command_line.h"
#include "app/display_environment.h"
#include "app/instance_channel.h"
#include "app/remote_requests.h"
#include "app/startup_wiring.h"
#include "audio/echo_canceller_availability.h"
#include "audio/portaudio_library.h"
#include "common/application_root.h"
#include "common/heap_memory.h"
#include "gemini/gemini_config_store.h"
#include "gpt/config_store.h"
#include "logging/app_logger.h"
#include "ui/app_shell_window.h"
#include "ui/gemini_window.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>

#ifdef _WIN32
#include "common/windows_console.h"
#include "common/windows_console_events.h"
#endif

#ifndef _WIN32
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <utility>

#ifndef AI_BRIVANE_VERSION
#define AI_BRIVANE_VERSION "0.0.0"
#endif

namespace {

const char* const APPLICATION_NAME = "AI Brivane";

// The command line is read before anything else, so that --help, --version and mistakes are
// answered without a display and without touching the application folder.
brivane::CommandLine read_command_line(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return brivane::parse_command_line(arguments, QStringLiteral(AI_BRIVANE_VERSION));
}

#ifndef _WIN32
// SIGTERM and SIGINT close the windows the way the user would, so that running sessions stop
// cleanly, and the event loop then ends normally. The handler only writes to a socket; the GUI
// thread does the rest.
int g_signal_sockets[2] = { -1, -1 };
// Lock-free, so safe in a handler; signals may arrive on different threads at once.
std::atomic<int> g_signals_received { 0 };
static_assert(std::atomic<int>::is_always_lock_free);

void on_termination_signal(int signal_number)
{
    // A second signal ends the program at once, even when the clean shutdown hangs (a device
    // that does not let go, say).
    if (g_signals_received.fetch_add(1) > 0) {
        ::_exit(128 + signal_number);
    }
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signal_sockets[0], &byte, 1);
}

void close_windows_on_termination_signals(QApplication& application)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_sockets) != 0) {
        return; // the program still runs; a signal then ends it the default way
    }
    auto* notifier = new QSocketNotifier(g_signal_sockets[1], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [notifier] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(g_signal_sockets[1], &byte, 1);
        notifier->setEnabled(false);
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });
    struct sigaction action { };
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
#endif

// Hands a request to the copy running from `root`. The answer goes to standard output ("ok") or
// standard error; the result is the exit status.
int send_to_running_copy(int argc, char** argv, const std::filesystem::path& root, const QString& request)
{
    const QCoreApplication application(argc, argv); // the local socket needs no display
    QString answer;
    if (!brivane::InstanceChannel::send_request(root, request, answer)) {
        std::fprintf(stderr, "AI Brivane is not running (%s).\n", answer.toUtf8().constData());
        return brivane::CommandLine::NOT_RUNNING_STATUS;
    }
    if (answer != QLatin1String("ok")) {
        std::fprintf(stderr, "AI Brivane: %s\n", answer.toUtf8().constData());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    brivane::limit_heap_arenas();
#ifdef _WIN32
    // Help, version and usage texts are UTF-8.
    brivane::attach_parent_console();
    brivane::use_utf8_console();
#endif
#if defined(_WIN32) && defined(__MINGW32__)
    // Qt keeps a regular-expression JIT stack per thread in a thread_local. Built with MinGW-w64,
    // the program crashed inside pcre2_jit_stack_free when such a thread ended (seen under Wine
    // during a session: the running copy stopped answering and could not be closed). Without the
    // JIT, patterns are interpreted (ours are short) and nothing is kept per thread. Set before the
    // first pattern is compiled; a player's own setting wins.
    if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT")) {
        qputenv("QT_ENABLE_REGEXP_JIT", "0");
    }
#endif
    const brivane::CommandLine command_line = read_command_line(argc, argv);
    switch (command_line.action) {
    case brivane::CommandLine::Action::help:
    case brivane::CommandLine::Action::version:
        std::fputs(command_line.text.toUtf8().constData(), stdout);
        return 0;
    case brivane::CommandLine::Action::usage_error:
        std::fputs(command_line.text.toUtf8().constData(), stderr);
        return brivane::CommandLine::USAGE_ERROR_STATUS;
    case brivane::CommandLine::Action::run:
    case brivane::CommandLine::Action::request:
        break;
    }

    // One copy per application folder: a later start hands its request to the running copy.
    const std::filesystem::path root = brivane::application_root();
    brivane::InstanceChannel channel(root);
    const brivane::InstanceChannel::Claim claim = channel.claim();
    if (command_line.action == brivane::CommandLine::Action::request) {
        if (claim == brivane::InstanceChannel::Claim::first) {
            std::fputs("AI Brivane is not running.\n", stderr);
            return brivane::CommandLine::NOT_RUNNING_STATUS;
        }
        return send_to_running_copy(argc, argv, root, command_line.request);
    }
    if (claim == brivane::InstanceChannel::Claim::running_elsewhere) {
        const QString request = command_line.start_provider.isEmpty()
            ? QStringLiteral("raise")
            : QStringLiteral("start ") + command_line.start_provider;
        return send_to_running_copy(argc, argv, root, request);
    }

    // Without a display Qt would print its plugin help and abort; say what is missing instead.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString missing_display = brivane::missing_display_message(environment, command_line.qt_platform);
    if (!missing_display.isEmpty()) {
        std::fputs((missing_display + QLatin1Char('\n')).toUtf8().constData(), stderr);
        return 1;
    }
    // On a Wayland desktop the window runs through XWayland, where the X11 screen grabbers live.
    const QString platform = brivane::preferred_platform(environment, command_line.qt_platform);
    if (!platform.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", platform.toUtf8());
    }
    const bool wayland = brivane::is_wayland_session(environment);

    // The log is opened first, so that start-up itself can write to it: damaged settings files,
    // the desktop's limits, and (on request) the sound libraries' own messages.
    brivane::AppLogger log(root);
    brivane::portaudio::set_library_message_handler(
        [](const std::string& line) { brivane::AppLogger::write_debug("sound library: " + line); });
    if (wayland) {
        log.write(std::string("Wayland session") + (platform.isEmpty() ? "" : "; the window runs through XWayland")
                + ": " + brivane::WAYLAND_CAPTURE_NOTICE,
            "warning");
    }
    if (brivane::BUILT_ECHO_CANCELLER == brivane::EchoCancellerAvailability::missing) {
        log.write("この版はエコー除去なしで作られています（WebRTCの音声処理ライブラリがありません）。"
                  "「エコーを消す」は使えないので、ヘッドセットを使ってください。",
            "warning");
    }

    // Settings are read before Qt exists; loading never fails (damaged files give defaults).
    const brivane::ConfigStore gpt_store(root);
    const brivane::AppSettings gpt_settings = gpt_store.load();
    const brivane::GeminiConfigStore gemini_store(root);
    const brivane::GeminiSettings gemini_settings = gemini_store.load();

    // One inventory of audio devices and monitors, taken before Qt exists and never refreshed.
    brivane::StartupInventory inventory = brivane::take_inventory();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(APPLICATION_NAME));
    QApplication::setOrganizationName(QString::fromUtf8(APPLICATION_NAME));
    QApplication::setApplicationVersion(QStringLiteral(AI_BRIVANE_VERSION));
#ifndef _WIN32
    close_windows_on_termination_signals(application);
#else
    // Ctrl+C or closing the console (where there is one) closes the windows the way the user would.
    // A console close waits for the end of main's scope: sessions stopped, windows and their
    // controllers gone, ledgers and log written.
    struct ConsoleEndGuard {
        ~ConsoleEndGuard() { brivane::console_end_finished(); }
    } console_end_guard;
    brivane::end_on_console_events([] {
        if (QCoreApplication* running = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                running,
                [] {
                    QApplication::closeAllWindows();
                    QCoreApplication::quit();
                },
                Qt::QueuedConnection);
        }
    });
#endif

    // Windows, controllers and shell, connected once; the start-up lines go into both window logs.
    brivane::StartupWiring wiring(gpt_store, gpt_settings, gemini_store, gemini_settings, std::move(inventory));
    if (wayland) {
        const QString notice = QString::fromUtf8(brivane::WAYLAND_CAPTURE_NOTICE);
        for (brivane::ProviderWindow* window : { static_cast<brivane::ProviderWindow*>(&wiring.gpt_window()),
                 static_cast<brivane::ProviderWindow*>(&wiring.gemini_window()) }) {
            window->set_capture_notice(notice);
            window->set_desktop_chooses_window(true);
            window->append_log(notice, QStringLiteral("warning"));
        }
    }
    wiring.shell().show();
    if (claim == brivane::InstanceChannel::Claim::first) {
        QString error;
        if (!channel.listen(
                [&wiring](const QString& request) { return brivane::answer_remote_request(wiring, request); },
                &error)) {
            std::fprintf(
                stderr, "AI Brivane: requests from later starts are unavailable (%s)\n", error.toUtf8().constData());
        }
    } else {
        std::fputs("AI Brivane: cannot make the lock file in the application folder; a second copy would not be "
                   "noticed.\n",
            stderr);
    }
    if (!command_line.start_provider.isEmpty()) {
        // Once the event loop runs, exactly as if the user had pressed the start button.
        QTimer::singleShot(0, &wiring.shell(),
            [&wiring, provider = command_line.start_provider] { brivane::press_start(wiring, provider); });
    }

    const int status = QApplication::exec();
    channel.stop_listening(); // before the windows it acts on are gone
    return status;
}
