#include "net/websocket_connection.h"

#include "logging/app_logger.h"
#include "net/guarded_call.h"
#include "net/tls_configuration.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

namespace brivane {

namespace {

// After a close we started, the peer has this long to answer the close handshake before the
// socket is dropped, so that run() always returns promptly.
constexpr int CLOSE_GRACE_MS = 1000;

int to_milliseconds(double seconds)
{
    if (!(seconds > 0.0)) {
        return 0;
    }
    return static_cast<int>(std::lround(std::min(seconds, 86400.0) * 1000.0));
}

} // namespace

class WebSocketConnection::Impl {
public:
    Impl(std::string url, std::vector<Header> headers, WebSocketHandlers handlers, WebSocketOptions options)
        : m_url(std::move(url))
        , m_headers(std::move(headers))
        , m_handlers(std::move(handlers))
        , m_options(std::move(options))
    {
        collect_secrets();
    }

    void run();
    bool send_text(std::string_view text);
    void close(int status_code, std::string_view reason);
    bool is_open() const
    {
        std::lock_guard lock(m_mutex);
        return m_open;
    }
    std::size_t unsent_bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_pending_bytes + m_backlog;
    }

private:
    // Texts that must never leave this layer inside an error message: header values (they carry
    // bearer tokens) and the query values of the URL (some services take the key there).
    void collect_secrets();
    std::string clean(std::string text) const;

    void finish_with_error(const std::string& text);
    void finish_with_close(int code, const std::string& reason);
    void flush_pending();
    // Socket thread: re-reads what the socket still holds, and stops counting `flushed` bytes as
    // pending (they are in that figure now), both in one step so that no reader counts them twice.
    void refresh_backlog(std::size_t flushed = 0);

    const std::string m_url;
    const std::vector<Header> m_headers;
    const WebSocketHandlers m_handlers;
    const WebSocketOptions m_options;
    std::vector<std::string> m_secrets;

    // Touched only on the run() thread.
    bool m_finished = false;
    QEventLoop* m_loop = nullptr;
    QTimer* m_close_timer = nullptr;
    QWebSocket* m_own_socket = nullptr;
    QPointer<QSslSocket> m_transport;
    bool m_flushing = false;

    mutable std::mutex m_mutex;
    QWebSocket* m_socket = nullptr; // non-null while run() owns a socket
    std::thread::id m_owner;
    bool m_open = false;
    bool m_opened_once = false; // the opening handshake completed at some point
    bool m_ran = false;
    bool m_close_requested = false;
    int m_close_code = 1000;
    std::string m_close_reason;
    std::deque<std::string> m_pending; // frames from other threads, waiting for the socket thread
    std::size_t m_pending_bytes = 0;
    std::size_t m_backlog = 0; // written on the socket thread
};

void WebSocketConnection::Impl::collect_secrets()
{
    for (const auto& [name, value] : m_headers) {
        m_secrets.push_back(value);
        // "Bearer <token>": the token alone may also be quoted.
        const auto blank = value.find(' ');
        if (blank != std::string::npos) {
            m_secrets.push_back(value.substr(blank + 1));
        }
    }
    const QUrl url(QString::fromStdString(m_url));
    const QString query = url.query(QUrl::FullyEncoded);
    if (!query.isEmpty()) {
        m_secrets.push_back(query.toStdString());
        for (const QString& pair : query.split(u'&')) {
            const auto eq = pair.indexOf(u'=');
            if (eq >= 0) {
                const QString encoded = pair.mid(eq + 1);
                m_secrets.push_back(encoded.toStdString());
                m_secrets.push_back(QUrl::fromPercentEncoding(encoded.toUtf8()).toStdString());
            }
        }
    }
}

std::string WebSocketConnection::Impl::clean(std::string text) const
{
    return redact(text, m_secrets);
}

void WebSocketConnection::Impl::finish_with_error(const std::string& text)
{
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
        m_pending.clear();
        m_pending_bytes = 0;
    }
    if (m_finished) {
        return;
    }
    m_finished = true;
    guarded_call(m_handlers.on_error, clean(text));
    if (m_loop) {
        m_loop->quit();
    }
}

void WebSocketConnection::Impl::finish_with_close(int code, const std::string& reason)
{
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
        m_pending.clear();
        m_pending_bytes = 0;
    }
    if (m_finished) {
        return;
    }
    m_finished = true;
    guarded_call(m_handlers.on_close, code, clean(reason));
    if (m_loop) {
        m_loop->quit();
    }
}

void WebSocketConnection::Impl::flush_pending()
{
    std::deque<std::string> frames;
    std::size_t bytes = 0;
    QWebSocket* socket = nullptr;
    {
        std::lock_guard lock(m_mutex);
        frames.swap(m_pending);
        bytes = m_pending_bytes;
        socket = m_open ? m_socket : nullptr;
        if (socket == nullptr) {
            m_pending_bytes = 0;
            return;
        }
    }
    // The frames stay counted as pending until the socket's own count includes them.
    m_flushing = true;
    for (const auto& frame : frames) {
        socket->sendTextMessage(QString::fromUtf8(frame.data(), static_cast<qsizetype>(frame.size())));
    }
    m_flushing = false;
    refresh_backlog(bytes);
}

void WebSocketConnection::Impl::refresh_backlog(std::size_t flushed)
{
    if (m_flushing) {
        return; // the flush refreshes once it is done
    }
    qint64 bytes = 0;
    if (m_own_socket != nullptr) {
        bytes += m_own_socket->bytesToWrite();
    }
    if (m_transport) {
        // Encrypted bytes that the kernel has not taken yet: a stalled uplink piles up here.
        bytes += m_transport->encryptedBytesToWrite();
    }
    std::lock_guard lock(m_mutex);
    m_backlog = static_cast<std::size_t>(std::max<qint64>(bytes, 0));
    m_pending_bytes -= std::min(flushed, m_pending_bytes);
}

void WebSocketConnection::Impl::run()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_ran) {
            return;
        }
        m_ran = true;
    }
    if (QCoreApplication::instance() == nullptr) {
        // Qt's sockets need the application object's event dispatcher machinery.
        m_finished = true;
        guarded_call(m_handlers.on_error, std::string("Qt WebSockets needs a QCoreApplication; none exists"));
        return;
    }

    QEventLoop loop;
    QWebSocket socket;
    QTimer ping_timer;
    QTimer pong_timer;
    QTimer handshake_timer;
    QTimer close_timer;
    pong_timer.setSingleShot(true);
    handshake_timer.setSingleShot(true);
    close_timer.setSingleShot(true);
    m_loop = &loop;
    m_close_timer = &close_timer;

    QSslConfiguration tls;
    std::string ca_error;
    if (!client_tls_configuration(tls, ca_error)) {
        finish_with_error(ca_error);
        m_loop = nullptr;
        m_close_timer = nullptr;
        return;
    }
    socket.setSslConfiguration(tls);
    // One message, one frame: the services expect a whole JSON event per frame.
    socket.setOutgoingFrameSize(socket.maxOutgoingFrameSize());
    const auto incoming_limit = static_cast<quint64>(m_options.max_incoming_message_bytes);
    socket.setMaxAllowedIncomingMessageSize(incoming_limit);
    socket.setMaxAllowedIncomingFrameSize(incoming_limit);

    auto ssl_errors = std::make_shared<std::string>();
    QObject::connect(&socket, &QWebSocket::sslErrors, &loop, [ssl_errors](const QList<QSslError>& errors) {
        // Never ignored: the handshake then fails and error() follows.
        for (const auto& error : errors) {
            if (!ssl_errors->empty()) {
                *ssl_errors += "; ";
            }
            *ssl_errors += error.errorString().toStdString();
        }
    });
    QObject::connect(&socket, &QWebSocket::connected, &loop, [&] {
        handshake_timer.stop();
        {
            std::lock_guard lock(m_mutex);
            m_open = !m_close_requested;
            m_opened_once = m_opened_once || m_open;
        }
        if (!is_open()) {
            return;
        }
        const int ping_ms = to_milliseconds(m_options.ping_interval_seconds);
        if (ping_ms > 0) {
            ping_timer.start(ping_ms);
        }
        guarded_call(m_handlers.on_open);
        flush_pending();
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop,
        [this](const QString& message) { guarded_call(m_handlers.on_message, message.toStdString(), false); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &loop,
        [this](const QByteArray& message) { guarded_call(m_handlers.on_message, message.toStdString(), true); });
    QObject::connect(&socket, &QWebSocket::pong, &loop, [&](quint64, const QByteArray&) { pong_timer.stop(); });
    QObject::connect(&ping_timer, &QTimer::timeout, &loop, [&] {
        socket.ping(QByteArray::fromStdString(m_options.ping_payload));
        const int pong_ms = to_milliseconds(m_options.pong_timeout_seconds);
        if (pong_ms > 0 && !pong_timer.isActive()) {
            pong_timer.start(pong_ms);
        }
    });
    QObject::connect(&pong_timer, &QTimer::timeout, &loop, [&] {
        ping_timer.stop();
        finish_with_error("ping/pong timed out");
        socket.abort();
    });
    QObject::connect(&handshake_timer, &QTimer::timeout, &loop, [&] {
        finish_with_error("opening handshake timed out");
        socket.abort();
    });
    QObject::connect(&close_timer, &QTimer::timeout, &loop, [&] {
        int code = 1000;
        std::string reason;
        {
            std::lock_guard lock(m_mutex);
            code = m_close_code;
            reason = m_close_reason;
        }
        finish_with_close(code, reason);
        socket.abort();
    });
    const auto error_text = [&socket, ssl_errors] {
        std::string text = socket.errorString().toStdString();
        if (!ssl_errors->empty() && text.find(*ssl_errors) == std::string::npos) {
            text += " (" + *ssl_errors + ")";
        }
        return text;
    };
    QObject::connect(
        &socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &loop, [&](QAbstractSocket::SocketError) {
            const std::string text = error_text();
            ping_timer.stop();
            pong_timer.stop();
            bool closing = false;
            int code = 1000;
            std::string reason;
            {
                std::lock_guard lock(m_mutex);
                closing = m_close_requested;
                code = m_close_code;
                reason = m_close_reason;
            }
            if (closing) {
                // A socket error while we are closing on purpose is part of that close.
                finish_with_close(code, reason);
            } else {
                finish_with_error(text);
            }
            socket.abort();
        });
    QObject::connect(&socket, &QWebSocket::disconnected, &loop, [&] {
        ping_timer.stop();
        pong_timer.stop();
        close_timer.stop();
        bool opened = false;
        bool closing = false;
        {
            std::lock_guard lock(m_mutex);
            opened = m_opened_once;
            closing = m_close_requested;
        }
        if (!opened && !closing) {
            // A connection that never opened (refused, host not found, TLS failure) was not
            // closed: it failed. Qt may announce the end before the error itself, so the error
            // text is read once the socket has reported it.
            QTimer::singleShot(0, &loop, [&] {
                finish_with_error(error_text());
                socket.abort();
            });
            return;
        }
        int code = static_cast<int>(socket.closeCode());
        if (code == QWebSocketProtocol::CloseCodeMissingStatusCode) {
            code = 0; // the close frame carried no status code
        }
        finish_with_close(code, socket.closeReason().toStdString());
    });

    QNetworkRequest request { QUrl(QString::fromStdString(m_url)) };
    for (const auto& [name, value] : m_headers) {
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }

    {
        std::lock_guard lock(m_mutex);
        if (m_close_requested) {
            // Closed before it was opened: nothing was attempted.
            m_loop = nullptr;
            m_close_timer = nullptr;
            return;
        }
        m_socket = &socket;
        m_owner = std::this_thread::get_id();
    }

    const int handshake_ms = to_milliseconds(m_options.handshake_timeout_seconds);
    if (handshake_ms > 0) {
        handshake_timer.start(handshake_ms);
    }
    m_own_socket = &socket;
    socket.open(request);
    // The TLS socket underneath is the WebSocket's child; its buffers are part of what is unsent.
    m_transport = socket.findChild<QSslSocket*>();
    if (m_transport) {
        QObject::connect(m_transport, &QSslSocket::encryptedBytesWritten, &loop, [this](qint64) { refresh_backlog(); });
    }
    QObject::connect(&socket, &QWebSocket::bytesWritten, &loop, [this](qint64) { refresh_backlog(); });
    // Requests to close that arrived between the check above and open() are posted to the socket
    // and handled by the loop; the close timer guarantees an end.
    if (!m_finished) {
        loop.exec();
    }

    {
        std::lock_guard lock(m_mutex);
        m_socket = nullptr;
        m_open = false;
        m_pending.clear();
        m_pending_bytes = 0;
    }
    socket.disconnect();
    socket.abort();
    m_own_socket = nullptr;
    m_transport = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_backlog = 0;
    }
    m_loop = nullptr;
    m_close_timer = nullptr;
}

bool WebSocketConnection::Impl::send_text(std::string_view text)
{
    QWebSocket* direct = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open || m_socket == nullptr || m_close_requested) {
            return false;
        }
        if (std::this_thread::get_id() == m_owner) {
            direct = m_socket;
        } else {
            const bool was_empty = m_pending.empty();
            m_pending.emplace_back(text);
            m_pending_bytes += text.size();
            if (was_empty) {
                // Posting to an object is thread-safe; the event is dropped if the socket dies first.
                QMetaObject::invokeMethod(
                    m_socket, [this] { flush_pending(); }, Qt::QueuedConnection);
            }
            return true;
        }
    }
    // On the socket's own thread (inside a handler): keep the order with frames queued earlier.
    flush_pending();
    direct->sendTextMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    refresh_backlog();
    return true;
}

void WebSocketConnection::Impl::close(int status_code, std::string_view reason)
{
    std::lock_guard lock(m_mutex);
    if (m_close_requested) {
        return;
    }
    m_close_requested = true;
    m_close_code = status_code;
    m_close_reason = std::string(reason);
    m_open = false;
    m_pending.clear();
    m_pending_bytes = 0;
    if (m_socket == nullptr) {
        return; // not running yet (run() will return at once) or already over
    }
    QWebSocket* socket = m_socket;
    QMetaObject::invokeMethod(
        socket,
        [this, socket, status_code, reason = QString::fromStdString(m_close_reason)] {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->close(static_cast<QWebSocketProtocol::CloseCode>(status_code), reason);
                // The peer answers the close handshake or loses its chance.
                if (m_close_timer != nullptr) {
                    m_close_timer->start(CLOSE_GRACE_MS);
                }
            } else {
                finish_with_close(status_code, reason.toStdString());
                socket->abort();
            }
        },
        Qt::QueuedConnection);
}

WebSocketConnection::WebSocketConnection(
    std::string url, std::vector<Header> headers, WebSocketHandlers handlers, WebSocketOptions options)
    : m_impl(std::make_unique<Impl>(std::move(url), std::move(headers), std::move(handlers), std::move(options)))
{
}

WebSocketConnection::~WebSocketConnection() = default;

void WebSocketConnection::run()
{
    m_impl->run();
}

bool WebSocketConnection::send_text(std::string_view text)
{
    return m_impl->send_text(text);
}

void WebSocketConnection::close(int status_code, std::string_view reason)
{
    m_impl->close(status_code, reason);
}

bool WebSocketConnection::is_open() const
{
    return m_impl->is_open();
}

std::size_t WebSocketConnection::unsent_bytes() const
{
    return m_impl->unsent_bytes();
}

} // namespace brivane
