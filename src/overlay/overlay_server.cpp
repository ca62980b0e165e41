#include "overlay/overlay_server.h"

#include "overlay/limited_tcp_server.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QWebSocket>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QHttpServerWebSocketUpgradeResponse>
#else
#include <QHttpServerRouterRule>
#endif

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace brivane {

namespace {

// A page sends nothing but its handshake; a larger message is a misuse.
constexpr qint64 MAX_PAGE_MESSAGE_BYTES = 4096;

// Nothing from outside: no fonts, scripts or images of other sites.
constexpr const char* PAGE_POLICY = "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                                    "img-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:*";

bool asks_for_websocket(const QHttpServerRequest& request)
{
    return request.value(QByteArrayLiteral("upgrade")).compare(QByteArrayLiteral("websocket"), Qt::CaseInsensitive)
        == 0;
}

// Every request no route takes: a refused WebSocket, a plain request where only a WebSocket is
// served, an unknown path.
void answer_unrouted(const QHttpServerRequest& request, QHttpServerResponder& responder)
{
    if (asks_for_websocket(request)) {
        responder.write(QHttpServerResponder::StatusCode::Forbidden);
    } else if (request.url().path() == QLatin1String(OverlayServer::LIVE_PATH)) {
        responder.write(QHttpServerResponder::StatusCode::BadRequest);
    } else {
        responder.write(QHttpServerResponder::StatusCode::NotFound);
    }
}

// The "user" parameter of a page's address: "1" shows the player's words, any other value hides
// them, none leaves it to the setting (as the page's own script reads it).
std::optional<bool> user_parameter(const QUrl& url)
{
    const QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("user"))) {
        return std::nullopt;
    }
    return query.queryItemValue(QStringLiteral("user")) == QLatin1String("1");
}

#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
// Qt 6.4 hands every upgrade request that a route takes to its WebSocket side, whatever the
// route's handler answers; a refused upgrade therefore must not match the route at all, and goes
// to the missing handler instead.
class UpgradeRule : public QHttpServerRouterRule {
public:
    UpgradeRule(std::function<bool(const QHttpServerRequest&)> allows, const QString& path,
        QHttpServerRequest::Methods methods, RouterHandler handler)
        : QHttpServerRouterRule(path, methods, std::move(handler))
        , m_allows(std::move(allows))
    {
    }

protected:
    bool matches(const QHttpServerRequest& request, QRegularExpressionMatch* match) const override
    {
        return QHttpServerRouterRule::matches(request, match) && m_allows(request);
    }

private:
    std::function<bool(const QHttpServerRequest&)> m_allows;
};
#endif

QByteArray resource_bytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

QByteArray line_message(const SubtitleLine& line)
{
    const QJsonObject object { { QStringLiteral("type"), QStringLiteral("line") },
        { QStringLiteral("id"), static_cast<double>(line.id) }, { QStringLiteral("role"), line.role },
        { QStringLiteral("text"), line.text }, { QStringLiteral("done"), line.done } };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

OverlayServer::OverlayServer(QObject* parent)
    : QObject(parent)
{
}

OverlayServer::~OverlayServer()
{
    stop();
}

QByteArray OverlayServer::page_bytes()
{
    return resource_bytes(QStringLiteral(":/overlay/subtitles.html"));
}

QByteArray OverlayServer::old_address_page_bytes()
{
    return resource_bytes(QStringLiteral(":/overlay/old_address.html"));
}

bool OverlayServer::start(int port, QString* error)
{
    stop();
    auto http = std::make_unique<QHttpServer>();
    http->route(QString::fromLatin1(PAGE_PATH), QHttpServerRequest::Method::Get,
        [this](const QHttpServerRequest& request) { return _page_response(request); });
    for (const bool open : { false, true }) {
        http->route(QString::fromLatin1(open ? CHARACTER_OPEN_PATH : CHARACTER_CLOSED_PATH),
            QHttpServerRequest::Method::Get, [this, open](const QHttpServerRequest& request) {
                // The pictures are no secret: they need no token, only a request of this machine's
                // own pages.
                const PageAccess access = _access(request);
                if (access != PageAccess::allowed && access != PageAccess::no_token) {
                    return QHttpServerResponse(QHttpServerResponse::StatusCode::Forbidden);
                }
                const std::shared_ptr<const CharacterImages> images = m_character;
                QHttpServerResponse response(
                    QByteArrayLiteral("image/png"), open ? images->open_png : images->closed_png);
                response.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
                return response;
            });
    }

    // An accepted upgrade is what hands the socket over to the WebSocket side (_accept_pages).
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    http->addWebSocketUpgradeVerifier(this, [this](const QHttpServerRequest& request) {
        return _may_open_live(request) ? QHttpServerWebSocketUpgradeResponse::accept()
                                       : QHttpServerWebSocketUpgradeResponse::deny();
    });
    http->setMissingHandler(this, [](const QHttpServerRequest& request, QHttpServerResponder& responder) {
        answer_unrouted(request, responder);
    });
#else
    http->route<UpgradeRule>([this](const QHttpServerRequest& request) { return _may_open_live(request); },
        QString::fromLatin1(LIVE_PATH), QHttpServerRequest::Methods(QHttpServerRequest::Method::Get),
        [](const QHttpServerRequest&, QHttpServerResponder&&) {});
    http->setMissingHandler([](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        answer_unrouted(request, responder);
    });
#endif

    auto* tcp = new LimitedTcpServer(MAX_CONNECTIONS, ConnectionLimits {}, http.get());
    if (!tcp->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
        if (error != nullptr) {
            *error = tcp->errorString();
        }
        return false;
    }
    http->bind(tcp);
    connect(http.get(), &QHttpServer::newWebSocketConnection, this, &OverlayServer::_accept_pages);
    m_http = std::move(http);
    m_tcp = tcp;
    m_port = tcp->serverPort();
    return true;
}

void OverlayServer::stop()
{
    // Never called from the server's own handlers, so its objects can go at once.
    _close_pages();
    if (m_http) {
        m_http->disconnect(this);
        m_tcp = nullptr;
        m_http.reset(); // closes the port and every connection it still holds
    }
    m_port = 0;
}

bool OverlayServer::is_listening() const
{
    return m_tcp != nullptr && m_tcp->isListening();
}

int OverlayServer::page_count() const
{
    return static_cast<int>(m_pages.size());
}

int OverlayServer::connection_count() const
{
    return m_tcp == nullptr ? 0 : m_tcp->open_connections();
}

void OverlayServer::set_page_token(const QString& token)
{
    if (token == m_token) {
        return;
    }
    m_token = token;
    _close_pages();
}

void OverlayServer::set_show_user(bool show_user)
{
    m_show_user = show_user;
    for (const Page& page : m_pages) {
        _send_hello(page);
    }
}

void OverlayServer::set_open_line(std::optional<SubtitleLine> line)
{
    m_open_line = std::move(line);
}

void OverlayServer::set_character(CharacterImages images)
{
    m_character = std::make_shared<const CharacterImages>(std::move(images));
}

void OverlayServer::publish_mouth(bool open)
{
    m_mouth_open = open;
    const QJsonObject mouth { { QStringLiteral("type"), QStringLiteral("mouth") }, { QStringLiteral("open"), open } };
    const QString message = QString::fromUtf8(QJsonDocument(mouth).toJson(QJsonDocument::Compact));
    for (const Page& page : m_pages) {
        _send(page, message);
    }
}

void OverlayServer::publish(const SubtitleLine& line)
{
    const QString message = QString::fromUtf8(line_message(line));
    const bool players = line.role == QLatin1String("user");
    for (const Page& page : m_pages) {
        if (!players || _shows_user(page)) {
            _send(page, message);
        }
    }
}

PageAccess OverlayServer::_access(const QHttpServerRequest& request) const
{
    return page_access(page_request(request), { m_token, m_port });
}

bool OverlayServer::_may_open_live(const QHttpServerRequest& request) const
{
    return request.url().path() == QLatin1String(LIVE_PATH) && asks_for_websocket(request)
        && _access(request) == PageAccess::allowed;
}

QHttpServerResponse OverlayServer::_page_response(const QHttpServerRequest& request) const
{
    const PageAccess access = _access(request);
    if (access == PageAccess::allowed || access == PageAccess::no_token) {
        // An address from before the token, or one made before the player renewed it, is told
        // where the new one is.
        const bool page = access == PageAccess::allowed;
        QHttpServerResponse response(QByteArrayLiteral("text/html; charset=utf-8"),
            page ? page_bytes() : old_address_page_bytes(),
            page ? QHttpServerResponse::StatusCode::Ok : QHttpServerResponse::StatusCode::Forbidden);
        response.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
        response.addHeader(QByteArrayLiteral("Content-Security-Policy"), QByteArray(PAGE_POLICY));
        return response;
    }
    return QHttpServerResponse(QHttpServerResponse::StatusCode::Forbidden);
}

bool OverlayServer::_shows_user(const Page& page) const
{
    return page.shows_user.value_or(m_show_user);
}

void OverlayServer::_accept_pages()
{
    while (m_http && m_http->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket(m_http->nextPendingWebSocketConnection());
        if (!socket) {
            continue;
        }
        // From here the connection's limits are the page's own.
        m_tcp->release(socket->peerAddress(), socket->peerPort());
        if (socket->requestUrl().path() != QLatin1String(LIVE_PATH)) {
            socket->close(QWebSocketProtocol::CloseCodeBadOperation);
            socket.release()->deleteLater();
            continue;
        }
        if (static_cast<int>(m_pages.size()) >= MAX_PAGES) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            socket.release()->deleteLater();
            continue;
        }
        QWebSocket* page_socket = socket.release();
        page_socket->setParent(this);
        page_socket->setMaxAllowedIncomingMessageSize(MAX_PAGE_MESSAGE_BYTES);
        page_socket->setMaxAllowedIncomingFrameSize(MAX_PAGE_MESSAGE_BYTES);
        connect(page_socket, &QWebSocket::disconnected, this, [this, page_socket] {
            std::erase_if(m_pages, [page_socket](const Page& page) { return page.socket == page_socket; });
            page_socket->deleteLater();
        });
        const Page& page = m_pages.emplace_back(Page { page_socket, user_parameter(page_socket->requestUrl()) });
        _send_hello(page);
        if (m_open_line && (m_open_line->role != QLatin1String("user") || _shows_user(page))) {
            _send(page, QString::fromUtf8(line_message(*m_open_line)));
        }
    }
}

void OverlayServer::_send(const Page& page, const QString& message)
{
    page.socket->sendTextMessage(message);
    if (page.socket->bytesToWrite() > MAX_UNSENT_PAGE_BYTES) {
        // Dropped once the caller is done with the list of pages.
        QMetaObject::invokeMethod(page.socket, &QWebSocket::abort, Qt::QueuedConnection);
    }
}

void OverlayServer::_send_hello(const Page& page)
{
    const QJsonObject hello { { QStringLiteral("type"), QStringLiteral("hello") },
        { QStringLiteral("show_user"), _shows_user(page) }, { QStringLiteral("mouth_open"), m_mouth_open } };
    _send(page, QString::fromUtf8(QJsonDocument(hello).toJson(QJsonDocument::Compact)));
}

void OverlayServer::_close_pages()
{
    for (const Page& page : std::exchange(m_pages, {})) {
        page.socket->disconnect(this);
        page.socket->abort();
        delete page.socket;
    }
}

} // namespace brivane
