// The headless Wayland desktop works as a capture backend will use it: its portal starts a screen
// cast of the painted output without asking, on PipeWire, and gives a restore token that a second
// session accepts.

#include "support/wait_with_events.h"
#include "support/wayland/wayland_desktop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QVariantMap>

namespace brivane::test {
namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SCREEN_CAST = QStringLiteral("org.freedesktop.portal.ScreenCast");
constexpr std::uint32_t MONITOR_SOURCE = 1;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
constexpr int CALL_TIMEOUT_MS = 20000;
constexpr double RESPONSE_SECONDS = 20.0;

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "support_wayland_tests";
    static char* argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    return app;
}

} // namespace

// Catches the Response signal of one portal request.
class PortalResponse : public QObject {
    Q_OBJECT
public:
    std::optional<std::uint32_t> code;
    QVariantMap results;

public slots:
    void on_response(uint response, const QVariantMap& answer)
    {
        code = response;
        results = answer;
    }
};

namespace {

struct Answer {
    std::uint32_t code = 0;
    QVariantMap results;
};

class PortalClient {
public:
    explicit PortalClient(const QString& address)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("wayland-desktop-test")))
    {
    }
    ~PortalClient() { QDBusConnection::disconnectFromBus(QStringLiteral("wayland-desktop-test")); }
    PortalClient(const PortalClient&) = delete;
    PortalClient& operator=(const PortalClient&) = delete;

    [[nodiscard]] bool connected() const { return m_bus.isConnected(); }

    // Calls a ScreenCast method that answers through a Request object and waits for the answer.
    // `arguments` come before the options, which get the request's handle token.
    std::optional<Answer> request(const QString& method, QList<QVariant> arguments, QVariantMap options)
    {
        const QString token = QStringLiteral("brivane%1").arg(++m_tokens);
        options.insert(QStringLiteral("handle_token"), token);
        // The request's object path is known before the call, so no answer can come unheard.
        QString sender = m_bus.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
        PortalResponse response;
        if (!m_bus.connect(PORTAL_SERVICE, path, QStringLiteral("org.freedesktop.portal.Request"),
                QStringLiteral("Response"), &response, SLOT(on_response(uint, QVariantMap)))) {
            ADD_FAILURE() << "cannot listen to " << path.toStdString();
            return std::nullopt;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, SCREEN_CAST, method);
        arguments.append(options);
        call.setArguments(arguments);
        const QDBusMessage reply = m_bus.call(call, QDBus::Block, CALL_TIMEOUT_MS);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            ADD_FAILURE() << method.toStdString() << ": " << reply.errorMessage().toStdString();
            return std::nullopt;
        }
        const bool answered = wait_with_events([&] { return response.code.has_value(); }, RESPONSE_SECONDS);
        m_bus.disconnect(PORTAL_SERVICE, path, QStringLiteral("org.freedesktop.portal.Request"),
            QStringLiteral("Response"), &response, SLOT(on_response(uint, QVariantMap)));
        if (!answered) {
            ADD_FAILURE() << method.toStdString() << ": no Response";
            return std::nullopt;
        }
        return Answer { *response.code, response.results };
    }

    QDBusMessage call(const QString& method, const QList<QVariant>& arguments)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, SCREEN_CAST, method);
        call.setArguments(arguments);
        return m_bus.call(call, QDBus::Block, CALL_TIMEOUT_MS);
    }

    void close(const QString& session)
    {
        m_bus.call(QDBusMessage::createMethodCall(PORTAL_SERVICE, session,
                       QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")),
            QDBus::Block, CALL_TIMEOUT_MS);
    }

private:
    QDBusConnection m_bus;
    int m_tokens = 0;
};

struct Stream {
    std::uint32_t node_id = 0;
    int width = 0;
    int height = 0;
};

// The "streams" of Start's results: a(ua{sv}), with each stream's size as (ii).
std::vector<Stream> streams_of(const QVariantMap& results)
{
    std::vector<Stream> streams;
    const auto array = results.value(QStringLiteral("streams")).value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        Stream stream;
        QVariantMap properties;
        array.beginStructure();
        array >> stream.node_id >> properties;
        array.endStructure();
        if (properties.contains(QStringLiteral("size"))) {
            const auto size = properties.value(QStringLiteral("size")).value<QDBusArgument>();
            size.beginStructure();
            size >> stream.width >> stream.height;
            size.endStructure();
        }
        streams.push_back(stream);
    }
    array.endArray();
    return streams;
}

struct Cast {
    QString session;
    Answer started;
};

// CreateSession, SelectSources (the monitor, kept until revoked, with `restore_token` if any) and
// Start, as a screen-cast backend does.
std::optional<Cast> start_cast(PortalClient& portal, const QString& restore_token)
{
    const auto created = portal.request(QStringLiteral("CreateSession"), {},
        { { QStringLiteral("session_handle_token"), QStringLiteral("brivanesession") } });
    if (!created || created->code != 0) {
        ADD_FAILURE() << "CreateSession answered " << (created ? created->code : 99);
        return std::nullopt;
    }
    Cast cast;
    cast.session = created->results.value(QStringLiteral("session_handle")).toString();
    const QVariant session = QVariant::fromValue(QDBusObjectPath(cast.session));
    QVariantMap selection
        = { { QStringLiteral("types"), MONITOR_SOURCE }, { QStringLiteral("persist_mode"), PERSIST_UNTIL_REVOKED } };
    if (!restore_token.isEmpty()) {
        selection.insert(QStringLiteral("restore_token"), restore_token);
    }
    const auto selected = portal.request(QStringLiteral("SelectSources"), { session }, selection);
    if (!selected || selected->code != 0) {
        ADD_FAILURE() << "SelectSources answered " << (selected ? selected->code : 99);
        return std::nullopt;
    }
    const auto started = portal.request(QStringLiteral("Start"), { session, QString() }, {});
    if (!started) {
        return std::nullopt;
    }
    cast.started = *started;
    return cast;
}

TEST(PortalScreenCast, StartsOnTheHeadlessOutputWithoutAskingAndRestoresBySessionToken)
{
    const WaylandDesktop desktop;
    BRIVANE_REQUIRE_WAYLAND_DESKTOP(desktop);
    application();
    ASSERT_EQ(desktop.paint(0x2060c0), QString());

    PortalClient portal(desktop.bus_address());
    ASSERT_TRUE(portal.connected());
    const auto first = start_cast(portal, {});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->started.code, 0U) << "0 is success, 1 cancelled by the user, 2 ended otherwise";
    const std::vector<Stream> streams = streams_of(first->started.results);
    ASSERT_EQ(streams.size(), 1U);
    EXPECT_GT(streams[0].node_id, 0U);
    EXPECT_EQ(streams[0].width, desktop.width());
    EXPECT_EQ(streams[0].height, desktop.height());
    const QString token = first->started.results.value(QStringLiteral("restore_token")).toString();
    EXPECT_FALSE(token.isEmpty());

    // The stream is read through a PipeWire connection that the portal opens for the caller.
    const QDBusMessage remote = portal.call(
        QStringLiteral("OpenPipeWireRemote"), { QVariant::fromValue(QDBusObjectPath(first->session)), QVariantMap() });
    ASSERT_EQ(remote.type(), QDBusMessage::ReplyMessage) << remote.errorMessage().toStdString();
    EXPECT_TRUE(remote.arguments().value(0).value<QDBusUnixFileDescriptor>().isValid());
    portal.close(first->session);

    // The picture may change between sessions; the token still names the same output.
    ASSERT_EQ(desktop.paint(0xc04020), QString());
    const auto second = start_cast(portal, token);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->started.code, 0U);
    EXPECT_EQ(streams_of(second->started.results).size(), 1U);
    EXPECT_FALSE(second->started.results.value(QStringLiteral("restore_token")).toString().isEmpty());
    portal.close(second->session);
}

} // namespace
} // namespace brivane::test

#include "portal_screen_cast_test.moc"
