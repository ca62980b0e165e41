// The portal backend on a desktop without a screen-cast portal: a real D-Bus session bus that no
// portal serves, and no bus at all. Either way the player is told once, the worker runs on, and
// no frame is sent.

#include "capture/backends/portal_capture_backend.h"
#include "capture/backends/portal_notices.h"
#include "capture/screen_capture_worker.h"
#include "support/scoped_environment.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <mutex>

namespace brivane {
namespace {

void ensure_application()
{
    static int argc = 1;
    static char name[] = "capture_tests";
    static char* argv[] = { name, nullptr };
    static QCoreApplication application(argc, argv);
}

// A session bus of its own with nothing on it: no service folders, so nothing is started on demand.
class EmptyBus {
public:
    EmptyBus()
    {
        if (!m_folder.isValid()) {
            return;
        }
        const QString config = m_folder.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) {
            return;
        }
        file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>session</type><listen>unix:path=%1</listen>"
                                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                       .arg(m_folder.filePath(QStringLiteral("bus")))
                       .toUtf8());
        file.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                QStringLiteral("--config-file=") + config });
        if (m_daemon.waitForStarted(10000) && m_daemon.waitForReadyRead(10000)) {
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        }
    }
    ~EmptyBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished(10000);
    }
    EmptyBus(const EmptyBus&) = delete;
    EmptyBus& operator=(const EmptyBus&) = delete;

    [[nodiscard]] const QString& address() const { return m_address; }

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
};

struct Reports {
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<CaptureTargetState> states;
    int frames = 0;

    ScreenCaptureCallbacks callbacks()
    {
        return {
            [this](const CaptureFrame&) {
                std::lock_guard lock(mutex);
                ++frames;
            },
            {},
            [this](const std::string& line) {
                std::lock_guard lock(mutex);
                errors.push_back(line);
            },
            [this](CaptureTargetState state) {
                std::lock_guard lock(mutex);
                states.push_back(state);
            },
        };
    }
};

TEST(PortalCaptureBackend, AMissingPortalIsReportedOnceAndTheWorkerRunsOnWithoutFrames)
{
    ensure_application();
    EmptyBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    const struct {
        const char* name;
        std::string address;
    } cases[] = {
        { "a bus without a portal", bus.address().toStdString() },
        { "no bus", "unix:path=/nonexistent/brivane-bus" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The worker chooses the portal itself, as on a Wayland desktop.
        const test::ScopedEnvironment wayland("WAYLAND_DISPLAY", "wayland-1");
        const test::ScopedEnvironment session_bus("DBUS_SESSION_BUS_ADDRESS", row.address.c_str());
        QTemporaryDir state;
        ScreenCaptureOptions options;
        options.interval_seconds = 0.5;
        options.state_folder = state.path().toStdString();
        Reports reports;
        ScreenCaptureWorker worker(options, reports.callbacks());
        worker.start();
        ASSERT_TRUE(test::wait_until([&] {
            std::lock_guard lock(reports.mutex);
            return !reports.errors.empty();
        }));
        EXPECT_TRUE(worker.is_running());
        worker.stop();
        EXPECT_EQ(reports.errors, std::vector<std::string> { SCREEN_SHARE_PORTAL_MISSING_MESSAGE });
        EXPECT_EQ(reports.states, std::vector<CaptureTargetState> { CaptureTargetState::portal_missing });
        EXPECT_EQ(reports.frames, 0);
        EXPECT_FALSE(
            std::filesystem::exists(std::filesystem::path(state.path().toStdString()) / SCREENCAST_TOKEN_FILE));
    }
}

} // namespace
} // namespace brivane
