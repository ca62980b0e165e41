#include "overlay/overlay_server.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <utility>

namespace brivane {

namespace {

// A request head (or a body) larger than this is no browser's: the connection is dropped.
constexpr qint64 MAX_HEAD_BYTES = 32 * 1024;

// A page sends nothing but its handshake; a larger message is a misuse.
constexpr qint64 MAX_PAGE_MESSAGE_BYTES = 4096;

// Whether the bytes that begin a request begin like HTTP ("GET /", "POST /", ...); anything
// else is not for this server and would only sit in its buffers.
bool looks_like_request_start(const QByteArray& bytes)
{
    const qsizetype blank = bytes.indexOf(' ');
    const qsizetype method_end = blank < 0 ? bytes.size() : blank;
    if (method_end == 0 || method_end > 10) {
        return false;
    }
    return std::all_of(bytes.begin(), bytes.begin() + method_end, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Accepts at most `limit` open connections; the rest are closed as soon as they arrive, before a
// byte of theirs is read.
class CappedTcpServer : public QTcpServer {
public:
    CappedTcpServer(int limit, QObject* parent)
        : QTcpServer(parent)
        , m_limit(limit)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        std::erase_if(m_open, [](const QPointer<QTcpSocket>& socket) {
            return socket.isNull() || socket->state() == QAbstractSocket::UnconnectedState;
        });
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (static_cast<int>(m_open.size()) >= m_limit) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        m_open.emplace_back(socket);
        // Connected before the HTTP server's own reader, so this sees each piece first.
        auto head_bytes = std::make_shared<qint64>(0);
        connect(socket, &QTcpSocket::readyRead, socket, [socket, head_bytes] {
            const QByteArray pending = socket->peek(socket->bytesAvailable());
            if (*head_bytes == 0 && !looks_like_request_start(pending)) {
                socket->abort();
                return;
            }
            const qsizetype head_end = pending.lastIndexOf("\r\n\r\n");
            *head_bytes = head_end >= 0 ? pending.size() - head_end - 4 : *head_bytes + pending.size();
            if (*head_bytes > MAX_HEAD_BYTES) {
                socket->abort();
            }
        });
        addPendingConnection(socket);
    }

private:
    const int m_limit;
    std::vector<QPointer<QTcpSocket>> m_open;
};

bool is_local_host(const QHttpServerRequest& request)
{
    // A page of another site that resolves its own name to 127.0.0.1 is refused by its Host.
    const QString host = request.url().host();
    return host == QLatin1String("127.0.0.1") || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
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
    QFile page(QStringLiteral(":/overlay/subtitles.html"));
    if (!page.open(QIODevice::ReadOnly)) {
        return {};
    }
    return page.readAll();
}

bool OverlayServer::start(int port, QString* error)
{
    stop();
    auto http = std::make_unique<QHttpServer>();
    http->route(QString::fromLatin1(PAGE_PATH), QHttpServerRequest::Method::Get, [](const QHttpServerRequest& request) {
        if (!is_local_host(request)) {
            return QHttpServerResponse(QHttpServerResponse::StatusCode::Forbidden);
        }
        QHttpServerResponse response(QByteArrayLiteral("text/html; charset=utf-8"), page_bytes());
        response.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
        // Nothing from outside: no fonts, scripts or images of other sites.
        response.addHeader(QByteArrayLiteral("Content-Security-Policy"),
            QByteArrayLiteral("default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                              "img-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:*"));
        return response;
    });
    for (const bool open : { false, true }) {
        http->route(QString::fromLatin1(open ? CHARACTER_OPEN_PATH : CHARACTER_CLOSED_PATH),
            QHttpServerRequest::Method::Get, [this, open](const QHttpServerRequest& request) {
                if (!is_local_host(request)) {
                    return QHttpServerResponse(QHttpServerResponse::StatusCode::Forbidden);
                }
                const std::shared_ptr<const CharacterImages> images = m_character;
                QHttpServerResponse response(
                    QByteArrayLiteral("image/png"), open ? images->open_png : images->closed_png);
                response.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
                return response;
            });
    }

    // The live path answers nothing itself: a handled upgrade is what hands the socket over to
    // the WebSocket side (_accept_pages); a plain request there gets no answer and is closed.
    http->route(
        QString::fromLatin1(LIVE_PATH), [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            if (request.value(QByteArrayLiteral("upgrade")).compare(QByteArrayLiteral("websocket"), Qt::CaseInsensitive)
                    != 0
                || !is_local_host(request)) {
                responder.write(QHttpServerResponder::StatusCode::BadRequest);
            }
        });

    auto* tcp = new CappedTcpServer(MAX_CONNECTIONS, http.get());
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
    for (QWebSocket* page : std::exchange(m_pages, {})) {
        page->disconnect(this);
        page->abort();
        delete page;
    }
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

void OverlayServer::set_show_user(bool show_user)
{
    m_show_user = show_user;
    for (QWebSocket* page : m_pages) {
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
    for (QWebSocket* page : m_pages) {
        page->sendTextMessage(message);
    }
}

void OverlayServer::publish(const SubtitleLine& line)
{
    const QString message = QString::fromUtf8(line_message(line));
    for (QWebSocket* page : m_pages) {
        page->sendTextMessage(message);
    }
}

void OverlayServer::_accept_pages()
{
    while (m_http && m_http->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_http->nextPendingWebSocketConnection();
        if (!socket) {
            continue;
        }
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
        QWebSocket* page = socket.release();
        page->setParent(this);
        page->setMaxAllowedIncomingMessageSize(MAX_PAGE_MESSAGE_BYTES);
        page->setMaxAllowedIncomingFrameSize(MAX_PAGE_MESSAGE_BYTES);
        connect(page, &QWebSocket::disconnected, this, [this, page] {
            std::erase(m_pages, page);
            page->deleteLater();
        });
        m_pages.push_back(page);
        _send_hello(page);
        if (m_open_line) {
            page->sendTextMessage(QString::fromUtf8(line_message(*m_open_line)));
        }
    }
}

void OverlayServer::_send_hello(QWebSocket* page)
{
    const QJsonObject hello { { QStringLiteral("type"), QStringLiteral("hello") },
        { QStringLiteral("show_user"), m_show_user }, { QStringLiteral("mouth_open"), m_mouth_open } };
    page->sendTextMessage(QString::fromUtf8(QJsonDocument(hello).toJson(QJsonDocument::Compact)));
}

} // namespace brivane
