#include "capture/backends/portal_screencast.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace brivane {

namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SCREENCAST_INTERFACE = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString REQUEST_INTERFACE = QStringLiteral("org.freedesktop.portal.Request");
const QString SESSION_INTERFACE = QStringLiteral("org.freedesktop.portal.Session");
const QString PROPERTIES_INTERFACE = QStringLiteral("org.freedesktop.DBus.Properties");

// The portal's bit masks and codes.
constexpr unsigned SOURCE_MONITOR = 1;
constexpr unsigned SOURCE_WINDOW = 2;
constexpr unsigned CURSOR_HIDDEN = 1;
constexpr unsigned CURSOR_EMBEDDED = 2;
constexpr unsigned PERSIST_UNTIL_REVOKED = 2;
constexpr unsigned RESPONSE_SUCCESS = 0;
constexpr unsigned RESPONSE_CANCELLED = 1;

// Answers that mean nobody on the bus offers screen casting (rather than a portal that failed).
bool means_portal_missing(const QString& error_name)
{
    static const QStringList MISSING { QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
        QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"), // Properties.GetAll of an absent interface
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected") };
    return MISSING.contains(error_name) || error_name.startsWith(QStringLiteral("org.freedesktop.DBus.Error.Spawn."));
}

QString handle_text(const QVariant& value)
{
    // Older portals give the session handle as a string, newer ones as an object path.
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    return value.toString();
}

QVariantMap vardict_of(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    }
    return value.toMap();
}

// The first stream's PipeWire node in Start's results (a(ua{sv})); none when there is no stream.
std::optional<std::uint32_t> first_stream_node(const QVariant& streams)
{
    if (streams.metaType() != QMetaType::fromType<QDBusArgument>()) {
        return std::nullopt;
    }
    const QDBusArgument argument = streams.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::ArrayType) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> node;
    argument.beginArray();
    while (!argument.atEnd()) {
        uint id = 0;
        QVariantMap properties;
        argument.beginStructure();
        argument >> id >> properties;
        argument.endStructure();
        if (!node) {
            node = id;
        }
    }
    argument.endArray();
    return node;
}

std::string text_of(const QString& text)
{
    return text.toStdString();
}

std::atomic<unsigned> connection_counter { 0 };

} // namespace

// Receives the portal's signals on the thread that made it: the Response of each request, and the
// session's Closed.
class PortalSignalReceiver : public QObject {
    Q_OBJECT
public:
    struct Response {
        unsigned code = 0;
        QVariantMap results;
    };

    std::optional<Response> response;
    bool closed = false;
    QEventLoop* loop = nullptr; // quit when something arrives

public slots:
    void on_response(const QDBusMessage& message)
    {
        const QList<QVariant> arguments = message.arguments();
        Response answer;
        if (arguments.size() >= 2) {
            answer.code = arguments.at(0).toUInt();
            answer.results = vardict_of(arguments.at(1));
        } else {
            answer.code = 2;
        }
        response = std::move(answer);
        _wake();
    }

    void on_closed(const QDBusMessage& /*message*/)
    {
        closed = true;
        _wake();
    }

private:
    void _wake() const
    {
        if (loop != nullptr) {
            loop->quit();
        }
    }
};

struct PortalScreenCast::Reply {
    bool ok = false;
    bool interrupted = false;
    QDBusMessage message; // the method's return when ok
    QString error_name;
    QString error_text;
};

PortalScreenCast::PortalScreenCast() = default;

PortalScreenCast::~PortalScreenCast()
{
    close();
}

void PortalScreenCast::interrupt()
{
    std::lock_guard lock(m_mutex);
    m_interrupted = true;
    if (m_loop != nullptr) {
        QMetaObject::invokeMethod(m_loop, &QEventLoop::quit, Qt::QueuedConnection);
    }
}

PortalScreenCast::Wait PortalScreenCast::_wait(const std::function<bool()>& done, double timeout_seconds)
{
    QEventLoop loop;
    {
        std::lock_guard lock(m_mutex);
        if (m_interrupted) {
            return Wait::interrupted;
        }
        m_loop = &loop;
    }
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(static_cast<int>(timeout_seconds * 1000.0));
    if (m_receiver) {
        m_receiver->loop = &loop;
    }
    Wait result = Wait::done;
    while (!done()) {
        {
            std::lock_guard lock(m_mutex);
            if (m_interrupted) {
                result = Wait::interrupted;
                break;
            }
        }
        if (!deadline.isActive()) {
            result = Wait::timed_out;
            break;
        }
        loop.exec();
    }
    if (m_receiver) {
        m_receiver->loop = nullptr;
    }
    std::lock_guard lock(m_mutex);
    m_loop = nullptr;
    return result;
}

PortalScreenCast::Reply PortalScreenCast::_call(const QString& path, const QString& interface, const QString& method,
    const QList<QVariant>& arguments, double timeout_seconds)
{
    QDBusMessage message = QDBusMessage::createMethodCall(PORTAL_SERVICE, path, interface, method);
    message.setArguments(arguments);
    const QDBusPendingCall pending = m_bus->asyncCall(message, static_cast<int>(timeout_seconds * 1000.0));
    QDBusPendingCallWatcher watcher(pending);
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, [this] {
        std::lock_guard lock(m_mutex);
        if (m_loop != nullptr) {
            m_loop->quit();
        }
    });
    Reply reply;
    // The call's own timeout ends it; the wait's bound is only a guard behind it.
    const Wait wait = _wait([&pending] { return pending.isFinished(); }, timeout_seconds + 5.0);
    if (wait == Wait::interrupted) {
        reply.interrupted = true;
        return reply;
    }
    if (wait == Wait::timed_out || !pending.isFinished()) {
        reply.error_name = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
        reply.error_text = QStringLiteral("no answer");
        return reply;
    }
    const QDBusMessage answer = pending.reply();
    if (answer.type() == QDBusMessage::ErrorMessage) {
        reply.error_name = answer.errorName();
        reply.error_text = answer.errorMessage();
        return reply;
    }
    reply.ok = true;
    reply.message = answer;
    return reply;
}

QString PortalScreenCast::_new_token()
{
    return QStringLiteral("brivane_%1_%2").arg(QCoreApplication::applicationPid()).arg(++m_token_counter);
}

QString PortalScreenCast::_request_path(const QString& token) const
{
    // The portal names each request after the caller's unique bus name, ":" dropped and "." made "_".
    QString sender = m_bus->baseService();
    if (sender.startsWith(QLatin1Char(':'))) {
        sender.remove(0, 1);
    }
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

PortalScreenCast::Reply PortalScreenCast::_request(
    const QString& method, const QList<QVariant>& arguments, const QString& token, double timeout_seconds)
{
    // Listen before calling: the portal may answer before the call's own reply arrives.
    const QString predicted = _request_path(token);
    m_receiver->response.reset();
    const auto listen = [this](const QString& path, bool on) {
        if (on) {
            m_bus->connect(QString(), path, REQUEST_INTERFACE, QStringLiteral("Response"), m_receiver.get(),
                SLOT(on_response(QDBusMessage)));
        } else {
            m_bus->disconnect(QString(), path, REQUEST_INTERFACE, QStringLiteral("Response"), m_receiver.get(),
                SLOT(on_response(QDBusMessage)));
        }
    };
    listen(predicted, true);
    Reply reply = _call(PORTAL_PATH, SCREENCAST_INTERFACE, method, arguments, STEP_TIMEOUT_SECONDS);
    QString actual = predicted;
    if (reply.ok && !reply.message.arguments().isEmpty()) {
        actual = reply.message.arguments().at(0).value<QDBusObjectPath>().path();
        if (!actual.isEmpty() && actual != predicted) {
            listen(actual, true); // a portal older than the documented path
        }
    }
    if (reply.ok) {
        const Wait wait = _wait([this] { return m_receiver->response.has_value(); }, timeout_seconds);
        if (wait == Wait::interrupted) {
            reply.ok = false;
            reply.interrupted = true;
            // The desktop's dialog may still be up: withdraw the request.
            (void)m_bus->asyncCall(
                QDBusMessage::createMethodCall(PORTAL_SERVICE, actual, REQUEST_INTERFACE, QStringLiteral("Close")));
        } else if (wait == Wait::timed_out) {
            reply.ok = false;
            reply.error_name = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
            reply.error_text
                = QStringLiteral("the portal did not answer %1 within %2 s").arg(method).arg(timeout_seconds);
            (void)m_bus->asyncCall(
                QDBusMessage::createMethodCall(PORTAL_SERVICE, actual, REQUEST_INTERFACE, QStringLiteral("Close")));
        }
    }
    listen(predicted, false);
    if (actual != predicted) {
        listen(actual, false);
    }
    return reply;
}

ScreenCastStart PortalScreenCast::start(const ScreenCastRequest& request)
{
    ScreenCastStart started = _start(request);
    if (started.outcome != ScreenCastOutcome::started) {
        close();
    }
    return started;
}

ScreenCastStart PortalScreenCast::_start(const ScreenCastRequest& request)
{
    close();
    ScreenCastStart result;
    const auto fail = [&result](ScreenCastOutcome outcome, const std::string& error) {
        result.outcome = outcome;
        result.error = error;
        return result;
    };
    const auto fail_reply = [&fail](const Reply& reply, const char* step) {
        if (reply.interrupted) {
            return fail(ScreenCastOutcome::interrupted, "interrupted");
        }
        const std::string error
            = std::string(step) + ": " + text_of(reply.error_text) + " (" + text_of(reply.error_name) + ")";
        return fail(
            means_portal_missing(reply.error_name) ? ScreenCastOutcome::portal_missing : ScreenCastOutcome::failed,
            error);
    };

    if (QCoreApplication::instance() == nullptr) {
        // Each wait runs an event loop, which Qt refuses without an application object.
        return fail(ScreenCastOutcome::failed, "the screen-cast portal needs a running Qt application");
    }
    m_connection_name = QStringLiteral("brivane-screencast-%1").arg(++connection_counter);
    m_bus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connection_name));
    if (!m_bus->isConnected()) {
        return fail(
            ScreenCastOutcome::portal_missing, "no D-Bus session bus: " + text_of(m_bus->lastError().message()));
    }
    if (!m_bus->connectionCapabilities().testFlag(QDBusConnection::UnixFileDescriptorPassing)) {
        return fail(ScreenCastOutcome::failed, "the session bus cannot pass file descriptors");
    }
    m_receiver = std::make_unique<PortalSignalReceiver>();

    // What this portal offers.
    const Reply properties = _call(
        PORTAL_PATH, PROPERTIES_INTERFACE, QStringLiteral("GetAll"), { SCREENCAST_INTERFACE }, STEP_TIMEOUT_SECONDS);
    if (!properties.ok) {
        return fail_reply(properties, "reading the screen-cast portal");
    }
    const QVariantMap offered
        = properties.message.arguments().isEmpty() ? QVariantMap() : vardict_of(properties.message.arguments().at(0));
    if (offered.isEmpty()) {
        return fail(ScreenCastOutcome::portal_missing, "the portal offers no screen casting");
    }
    const unsigned version = offered.value(QStringLiteral("version")).toUInt();
    const unsigned source_types = offered.value(QStringLiteral("AvailableSourceTypes")).toUInt();
    const unsigned cursor_modes = offered.value(QStringLiteral("AvailableCursorModes")).toUInt();
    result.window_offered = (source_types & SOURCE_WINDOW) != 0;

    // CreateSession
    const QString session_token = _new_token();
    const QString create_token = _new_token();
    QVariantMap create_options { { QStringLiteral("handle_token"), create_token },
        { QStringLiteral("session_handle_token"), session_token } };
    Reply created = _request(QStringLiteral("CreateSession"), { create_options }, create_token, STEP_TIMEOUT_SECONDS);
    if (!created.ok) {
        return fail_reply(created, "CreateSession");
    }
    if (m_receiver->response->code != RESPONSE_SUCCESS) {
        return fail(ScreenCastOutcome::failed,
            "the portal refused to create a session (response " + std::to_string(m_receiver->response->code) + ")");
    }
    m_session_handle = handle_text(m_receiver->response->results.value(QStringLiteral("session_handle")));
    if (m_session_handle.isEmpty()) {
        return fail(ScreenCastOutcome::failed, "the portal gave no session handle");
    }
    m_bus->connect(QString(), m_session_handle, SESSION_INTERFACE, QStringLiteral("Closed"), m_receiver.get(),
        SLOT(on_closed(QDBusMessage)));
    const QDBusObjectPath session_path(m_session_handle);

    // SelectSources
    const QString select_token = _new_token();
    const bool want_window = request.source == ScreenCastSource::window && result.window_offered;
    QVariantMap select_options { { QStringLiteral("handle_token"), select_token },
        { QStringLiteral("types"), want_window ? SOURCE_WINDOW : SOURCE_MONITOR },
        { QStringLiteral("multiple"), false } };
    if (version >= 2 && (cursor_modes & (CURSOR_HIDDEN | CURSOR_EMBEDDED)) != 0) {
        // Like the X11 grabs: without the pointer where the portal allows it.
        select_options.insert(
            QStringLiteral("cursor_mode"), (cursor_modes & CURSOR_HIDDEN) != 0 ? CURSOR_HIDDEN : CURSOR_EMBEDDED);
    }
    if (version >= 4) {
        select_options.insert(QStringLiteral("persist_mode"), PERSIST_UNTIL_REVOKED);
        if (!request.restore_token.empty()) {
            select_options.insert(QStringLiteral("restore_token"), QString::fromStdString(request.restore_token));
        }
    }
    Reply selected = _request(QStringLiteral("SelectSources"), { QVariant::fromValue(session_path), select_options },
        select_token, DIALOG_TIMEOUT_SECONDS);
    if (!selected.ok) {
        return fail_reply(selected, "SelectSources");
    }
    if (m_receiver->response->code != RESPONSE_SUCCESS) {
        return fail(
            m_receiver->response->code == RESPONSE_CANCELLED ? ScreenCastOutcome::refused : ScreenCastOutcome::failed,
            "the portal refused the sources (response " + std::to_string(m_receiver->response->code) + ")");
    }

    // Start: the desktop may show its dialog here.
    const QString start_token = _new_token();
    QVariantMap start_options { { QStringLiteral("handle_token"), start_token } };
    Reply start_reply = _request(QStringLiteral("Start"),
        { QVariant::fromValue(session_path), QString(), start_options }, start_token, DIALOG_TIMEOUT_SECONDS);
    if (!start_reply.ok) {
        return fail_reply(start_reply, "Start");
    }
    const PortalSignalReceiver::Response answer = *m_receiver->response;
    if (answer.code == RESPONSE_CANCELLED) {
        return fail(ScreenCastOutcome::refused, "the player declined to share the screen");
    }
    if (answer.code != RESPONSE_SUCCESS) {
        return fail(ScreenCastOutcome::failed,
            "the portal could not start the screen cast (response " + std::to_string(answer.code) + ")");
    }
    const std::optional<std::uint32_t> node = first_stream_node(answer.results.value(QStringLiteral("streams")));
    if (!node) {
        return fail(ScreenCastOutcome::failed, "the portal started no stream");
    }
    result.node_id = *node;
    result.restore_token = answer.results.value(QStringLiteral("restore_token")).toString().toStdString();

    // OpenPipeWireRemote
    const Reply remote = _call(PORTAL_PATH, SCREENCAST_INTERFACE, QStringLiteral("OpenPipeWireRemote"),
        { QVariant::fromValue(session_path), QVariantMap() }, STEP_TIMEOUT_SECONDS);
    if (!remote.ok) {
        return fail_reply(remote, "OpenPipeWireRemote");
    }
    const QList<QVariant> remote_arguments = remote.message.arguments();
    const QDBusUnixFileDescriptor descriptor = remote_arguments.isEmpty()
        ? QDBusUnixFileDescriptor()
        : remote_arguments.at(0).value<QDBusUnixFileDescriptor>();
    if (!descriptor.isValid()) {
        return fail(ScreenCastOutcome::failed, "the portal gave no PipeWire connection");
    }
    // The descriptor object closes its own copy.
    result.pipewire_fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (result.pipewire_fd < 0) {
        return fail(ScreenCastOutcome::failed, "cannot keep the PipeWire connection");
    }
    result.outcome = ScreenCastOutcome::started;
    return result;
}

bool PortalScreenCast::session_closed()
{
    if (!m_receiver) {
        return false;
    }
    QCoreApplication::sendPostedEvents(m_receiver.get());
    return m_receiver->closed;
}

void PortalScreenCast::close()
{
    if (m_bus && m_bus->isConnected() && !m_session_handle.isEmpty() && !(m_receiver && m_receiver->closed)) {
        // The portal also ends the session when the connection goes; saying so is only tidier.
        m_bus->call(QDBusMessage::createMethodCall(
                        PORTAL_SERVICE, m_session_handle, SESSION_INTERFACE, QStringLiteral("Close")),
            QDBus::NoBlock);
    }
    m_session_handle.clear();
    m_receiver.reset();
    if (m_bus) {
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_connection_name);
    }
}

} // namespace brivane

#include "portal_screencast.moc"
