// Capture on the headless Wayland desktop of the test environment, through its screen-cast portal
// and PipeWire: the painted output's colours reach the frames and follow its changes, the portal's
// restore token is kept and used by the next session, and a share that ends is reported.

#include "capture/backends/portal_capture_backend.h"
#include "capture/backends/portal_notices.h"
#include "capture/screencast_token_file.h"
#include "support/wait_until.h"
#include "support/wayland/wayland_desktop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace brivane {
namespace {

// Drives the capture backend against a real headless Wayland desktop. Each test paints the output
// one colour, opens a PortalCaptureBackend on the screen-cast portal, and polls grab until the
// frames show that colour at five sample points. The fixture enters the desktop's environment and
// gives each test a fresh state folder, where the restore token is kept. A share's end is produced
// by destroying the PipeWire video nodes with pw-cli. ChooserPortal starts a private bus, the
// desktop's wlroots back end and xdg-desktop-portal with a scripted chooser, so a refusal and an
// interruption during the dialog can be tested.
constexpr double FRAME_SECONDS = 30.0;
// The compositor's colours pass through no scaling or compression: a small margin is plenty.
constexpr int COLOUR_MARGIN = 3;

// Qt allows one QCoreApplication per process. The function-local static creates it on the first
// call and reuses it for every later test. argc and argv are static because QCoreApplication keeps
// referring to them for its whole lifetime.
void ensure_application()
{
    static int argc = 1;
    static char name[] = "capture_wayland_tests";
    static char* argv[] = { name, nullptr };
    static QCoreApplication application(argc, argv);
}

// Tells whether a BGR frame shows rgb at the four corners and the centre, each channel within
// COLOUR_MARGIN. The 0xRRGGBB value is split low byte first to match the byte order: 0x2060c0
// gives want = {0xc0, 0x60, 0x20}, compared with pixel[0], pixel[1] and pixel[2]. The frame must
// be at least one pixel wide and high.
bool shows(const BgrFrameView& frame, std::uint32_t rgb)
{
    const int want[3]
        = { static_cast<int>(rgb & 0xff), static_cast<int>((rgb >> 8) & 0xff), static_cast<int>((rgb >> 16) & 0xff) };
    const std::pair<int, int> points[] = { { 0, 0 }, { frame.width - 1, 0 }, { frame.width / 2, frame.height / 2 },
        { 0, frame.height - 1 }, { frame.width - 1, frame.height - 1 } };
    for (const auto& [x, y] : points) {
        const std::uint8_t* pixel = frame.row(y) + static_cast<std::size_t>(x) * frame.bytes_per_pixel;
        for (int c = 0; c < 3; ++c) {
            // The bytes promote to int, so the difference can be negative: a byte of 0xbe against
            // a wanted 0xc0 differs by 2 and passes.
            if (std::abs(pixel[c] - want[c]) > COLOUR_MARGIN) {
                return false;
            }
        }
    }
    return true;
}

class WaylandCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        BRIVANE_REQUIRE_WAYLAND_DESKTOP(m_desktop);
        ensure_application();
        // The environment settings returned by enter are held in m_session for as long as the
        // fixture lives.
        m_session = m_desktop.enter();
        ASSERT_TRUE(m_state.isValid());
    }

    [[nodiscard]] std::filesystem::path state_folder() const { return m_state.path().toStdString(); }

    // Grabs until the frame shows `rgb` everywhere looked at; the last grab stays in `last`.
    static bool wait_for_colour(CaptureBackend& backend, std::uint32_t rgb, GrabResult& last)
    {
        // A grab that is not yet a valid frame of the colour just leads to another try within
        // FRAME_SECONDS. Empty grabs before the stream delivers therefore do not fail the test.
        return test::wait_until(
            [&] {
                last = backend.grab();
                return last.status == GrabStatus::frame && last.frame.is_valid() && shows(last.frame, rgb);
            },
            FRAME_SECONDS);
    }

    test::WaylandDesktop m_desktop;
    std::vector<std::unique_ptr<test::ScopedEnvironment>> m_session;
    QTemporaryDir m_state;
};

TEST_F(WaylandCapture, ThePaintedOutputReachesTheFramesAndItsChangesFollow)
{
    ASSERT_EQ(m_desktop.paint(0x2060c0), QString());
    PortalCaptureBackend backend(ScreenCastSource::monitor, state_folder());
    std::string error;
    ASSERT_TRUE(backend.open(0, error)) << error;
    GrabResult grab;
    EXPECT_TRUE(wait_for_colour(backend, 0x2060c0, grab)) << "status " << static_cast<int>(grab.status);
    // A still screen sends nothing new: a change after the stream opened must come through.
    ASSERT_EQ(m_desktop.paint(0xc04020), QString());
    ASSERT_TRUE(wait_for_colour(backend, 0xc04020, grab)) << "status " << static_cast<int>(grab.status);
    // The output is captured whole, at the desktop's own size.
    EXPECT_EQ(grab.frame.width, m_desktop.width());
    EXPECT_EQ(grab.frame.height, m_desktop.height());
    backend.close();
}

TEST_F(WaylandCapture, TheRestoreTokenIsKeptAndTheNextSessionStartsWithIt)
{
    const ScreenCastTokenFile tokens(state_folder());
    std::string first_token;
    {
        ASSERT_EQ(m_desktop.paint(0x30a050), QString());
        // The first backend lives only inside this block. It is destroyed before the second one
        // opens with the token it left in the state folder.
        PortalCaptureBackend first(ScreenCastSource::monitor, state_folder());
        std::string error;
        ASSERT_TRUE(first.open(0, error)) << error;
        first_token = tokens.load();
        ASSERT_FALSE(first_token.empty()) << "the portal's token was not kept";
        // After the backend saved the portal's token, the file must carry no group or other
        // permission bits.
        const auto permissions = std::filesystem::status(tokens.path()).permissions();
        EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
        GrabResult grab;
        EXPECT_TRUE(wait_for_colour(first, 0x30a050, grab));
    }

    ASSERT_EQ(m_desktop.paint(0x808020), QString());
    PortalCaptureBackend second(ScreenCastSource::monitor, state_folder());
    std::string error;
    ASSERT_TRUE(second.open(0, error)) << error;
    GrabResult grab;
    ASSERT_TRUE(wait_for_colour(second, 0x808020, grab));
    // The portal restored the session from the token and handed the same one back; a session
    // started without it gets a new one.
    EXPECT_EQ(tokens.load(), first_token);
}

// The desktop's PipeWire nodes that offer video (the portal's screen casts), by id.
std::vector<int> video_source_nodes(const QString& runtime_dir)
{
    // pw-dump prints the graph as a JSON array, and PIPEWIRE_RUNTIME_DIR points it at the
    // desktop's PipeWire. A run longer than ten seconds, or output that is not a JSON array,
    // yields no nodes, which the caller asserts against.
    QProcess dump;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtime_dir);
    dump.setProcessEnvironment(environment);
    dump.start(QStringLiteral("pw-dump"), {});
    if (!dump.waitForFinished(10000)) {
        return {};
    }
    std::vector<int> nodes;
    for (const QJsonValue& object : QJsonDocument::fromJson(dump.readAllStandardOutput()).array()) {
        // Entries without info.props read as an empty object and never match.
        const QJsonObject properties = object[QStringLiteral("info")][QStringLiteral("props")].toObject();
        if (properties[QStringLiteral("media.class")].toString() == QStringLiteral("Video/Source")) {
            nodes.push_back(object[QStringLiteral("id")].toInt());
        }
    }
    return nodes;
}

TEST_F(WaylandCapture, AShareThatEndsIsReportedAndGivesNoMoreFrames)
{
    ASSERT_EQ(m_desktop.paint(0x6040a0), QString());
    PortalCaptureBackend backend(ScreenCastSource::monitor, state_folder());
    std::string error;
    ASSERT_TRUE(backend.open(0, error)) << error;
    GrabResult grab;
    ASSERT_TRUE(wait_for_colour(backend, 0x6040a0, grab));

    // The cast's node goes away, as when the player stops sharing from the desktop.
    const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const std::vector<int> nodes = video_source_nodes(runtime_dir);
    ASSERT_FALSE(nodes.empty()) << "no screen-cast node on the desktop's PipeWire";
    QProcess destroy;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtime_dir);
    destroy.setProcessEnvironment(environment);
    // One QProcess runs pw-cli for each node in turn, and each run must finish before the next
    // starts.
    for (const int node : nodes) {
        destroy.start(QStringLiteral("pw-cli"), { QStringLiteral("destroy"), QString::number(node) });
        ASSERT_TRUE(destroy.waitForFinished(10000));
    }

    // The loss reaches the backend asynchronously, so grab is polled until it reports the target
    // missing.
    ASSERT_TRUE(test::wait_until(
        [&] {
            grab = backend.grab();
            return grab.status == GrabStatus::target_missing;
        },
        FRAME_SECONDS));
    EXPECT_EQ(grab.missing, CaptureTargetState::share_ended);
    EXPECT_FALSE(grab.error.empty());
    grab = backend.grab();
    EXPECT_EQ(grab.status, GrabStatus::target_missing) << "an ended share stays ended";
}

// A second screen-cast portal on a bus of its own, on the same desktop, whose wlroots back end
// asks the player through a chooser: the shell script `chooser` (which exits non-zero for a player
// pressing Cancel).
class ChooserPortal {
public:
    // `desktop_bus` is the desktop's own bus, where the back end to run again is found.
    ChooserPortal(const QString& desktop_bus, const QString& chooser)
    {
        // Setup runs in order: files first, then the bus, the back end on that bus, and last
        // xdg-desktop-portal, waiting each time for the previous bus name. A failed start records
        // m_problem and returns, for the test to check. A failed _write records its problem, but
        // setup goes on.
        if (!m_folder.isValid()) {
            m_problem = "no temporary folder";
            return;
        }
        const QString back_end = _running_back_end(desktop_bus);
        if (back_end.isEmpty()) {
            m_problem = "cannot find the desktop's portal back end";
            return;
        }
        // The bus listens on a socket named bus in the temporary folder and lets any name be
        // owned.
        _write(QStringLiteral("bus.conf"),
            QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n")
                .arg(m_folder.filePath(QStringLiteral("bus"))));
        _write(QStringLiteral("chooser.sh"), QStringLiteral("#!/bin/sh\n") + chooser);
        // The back end runs the chooser directly, so it must be executable; only the owner gets
        // read and execute.
        QFile::setPermissions(m_folder.filePath(QStringLiteral("chooser.sh")), QFile::ReadOwner | QFile::ExeOwner);
        _write(QStringLiteral("wlr.conf"),
            QStringLiteral("[screencast]\nchooser_type=simple\nchooser_cmd=%1\n")
                .arg(m_folder.filePath(QStringLiteral("chooser.sh"))));
        QDir(m_folder.path()).mkdir(QStringLiteral("portals"));
        // UseIn=sway matches the XDG_CURRENT_DESKTOP set below, so this xdg-desktop-portal chooses
        // this back end for ScreenCast.
        _write(QStringLiteral("portals/wlr.portal"),
            QStringLiteral("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.wlr\n"
                           "Interfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=sway;\n"));

        m_bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                QStringLiteral("--config-file=") + m_folder.filePath(QStringLiteral("bus.conf")) });
        // --print-address=1 writes the bus address to standard output, so the first line read is
        // the address.
        if (!m_bus.waitForStarted(10000) || !m_bus.waitForReadyRead(10000)) {
            m_problem = "dbus-daemon did not start";
            return;
        }
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("sway"));
        environment.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), m_folder.filePath(QStringLiteral("portals")));
        m_back_end.setProcessEnvironment(environment);
        // The desktop's own back-end program runs again, on the private bus with the chooser
        // configuration.
        m_back_end.start(back_end, { QStringLiteral("--config=") + m_folder.filePath(QStringLiteral("wlr.conf")) });
        if (!_wait_for_name(QStringLiteral("org.freedesktop.impl.portal.desktop.wlr"))) {
            m_problem = "the portal back end did not start";
            return;
        }
        m_portal.setProcessEnvironment(environment);
        m_portal.start(QStringLiteral("/usr/libexec/xdg-desktop-portal"), { QStringLiteral("--replace") });
        if (!_wait_for_name(QStringLiteral("org.freedesktop.portal.Desktop"))) {
            m_problem = "xdg-desktop-portal did not start";
        }
    }
    ~ChooserPortal()
    {
        // Processes stop in reverse order of start: the portal, then its back end, then the bus
        // they use. A process still running ten seconds after terminate is killed.
        for (QProcess* process : { &m_portal, &m_back_end, &m_bus }) {
            process->terminate();
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
    }
    ChooserPortal(const ChooserPortal&) = delete;
    ChooserPortal& operator=(const ChooserPortal&) = delete;

    [[nodiscard]] const std::string& problem() const { return m_problem; }
    [[nodiscard]] const QString& address() const { return m_address; }
    [[nodiscard]] QString folder() const { return m_folder.path(); }

private:
    // The program of the wlroots back end that serves the desktop (the patched build).
    static QString _running_back_end(const QString& desktop_bus)
    {
        // The connection is named so that disconnectFromBus can remove it. The inner block ends
        // the QDBusConnection object first.
        const QString connection = QStringLiteral("declining-portal-lookup");
        QString program;
        {
            QDBusConnection bus = QDBusConnection::connectToBus(desktop_bus, connection);
            const QDBusReply<uint> pid
                = bus.interface()->servicePid(QStringLiteral("org.freedesktop.impl.portal.desktop.wlr"));
            if (pid.isValid()) {
                // The program comes from the /proc exe link of the process that owns the back
                // end's name. If no owner is found, the result stays empty.
                program = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid.value())).symLinkTarget();
            }
        }
        QDBusConnection::disconnectFromBus(connection);
        return program;
    }

    void _write(const QString& name, const QString& text)
    {
        QFile file(m_folder.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0) {
            m_problem = "cannot write " + name.toStdString();
        }
    }
    bool _wait_for_name(const QString& name) const
    {
        QProcess wait;
        wait.start(QStringLiteral("gdbus"),
            { QStringLiteral("wait"), QStringLiteral("--address"), m_address, QStringLiteral("--timeout"),
                QStringLiteral("20"), name });
        // gdbus gives up after 20 seconds on its own, before the 30-second process wait. Only a
        // normal exit with code 0 means the name appeared.
        return wait.waitForFinished(30000) && wait.exitStatus() == QProcess::NormalExit && wait.exitCode() == 0;
    }

    QTemporaryDir m_folder;
    QProcess m_bus;
    QProcess m_back_end;
    QProcess m_portal;
    QString m_address;
    std::string m_problem;
};

TEST_F(WaylandCapture, ARefusalIsReportedAndTheStoredTokenDropped)
{
    ChooserPortal portal(m_desktop.bus_address(), QStringLiteral("exit 1\n"));
    ASSERT_EQ(portal.problem(), "");
    // Pointing the session bus at the private one makes the backend talk to this portal instead of
    // the desktop's.
    const test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", portal.address().toUtf8().constData());
    // A token this portal does not know: it asks, and the player declines.
    const ScreenCastTokenFile tokens(state_folder());
    std::string error;
    ASSERT_TRUE(tokens.save("6f1c7a52-0b55-4a53-9b43-1d1f7b0e6c2d", error)) << error;

    PortalCaptureBackend backend(ScreenCastSource::monitor, state_folder());
    // Opening succeeds even though the player declined; the refusal shows up on the first grab.
    ASSERT_TRUE(backend.open(0, error)) << error;
    const GrabResult grab = backend.grab();
    EXPECT_EQ(grab.status, GrabStatus::target_missing);
    EXPECT_EQ(grab.missing, CaptureTargetState::share_refused);
    EXPECT_EQ(tokens.load(), "");
}

TEST_F(WaylandCapture, AStopWhileTheDesktopAsksEndsTheWaitAtOnce)
{
    // A player who takes their time over the dialog: the chooser says when it is up, then waits.
    ChooserPortal portal(m_desktop.bus_address(), QStringLiteral("touch \"$(dirname \"$0\")/asked\"\nexec sleep 40\n"));
    ASSERT_EQ(portal.problem(), "");
    const test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", portal.address().toUtf8().constData());
    PortalCaptureBackend backend(ScreenCastSource::monitor, state_folder());
    std::atomic<bool> returned { false };
    // It starts true, so a false after the join shows that open really returned false.
    bool opened = true;
    std::string error;
    // open blocks while the dialog is up, so it runs on its own thread while the main thread calls
    // interrupt.
    std::thread capture([&] {
        opened = backend.open(0, error);
        returned = true;
    });
    const bool asked
        = test::wait_until([&] { return QFile::exists(portal.folder() + QStringLiteral("/asked")); }, FRAME_SECONDS);
    backend.interrupt();
    // Well before the chooser gives up by itself.
    const bool ended = test::wait_until([&] { return returned.load(); }, 20.0);
    // The join comes before any ASSERT can return, since destroying a still-joinable std::thread
    // ends the program. It also makes opened and error safe to read.
    capture.join();
    ASSERT_TRUE(asked) << "the desktop never asked";
    EXPECT_TRUE(ended);
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, "stopped while waiting for the screen-cast portal");
}

} // namespace
} // namespace brivane
