#include "support/fake_tls_server.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <future>
#include <utility>

#include <pthread.h>

namespace brivane::test {

namespace {

constexpr qint64 STALLED_READ_BUFFER_BYTES = 64 * 1024;
constexpr int CLOSE_ANSWER_MS = 2000; // how long a closing server waits for the client's close frame

std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Parses "GET /path HTTP/1.1\r\nName: value\r\n...\r\n\r\n".
Handshake parse_request(const QByteArray& head)
{
    Handshake handshake;
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (i == 0) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() >= 2) {
                handshake.path_and_query = parts[1].toStdString();
            }
            continue;
        }
        const auto colon = line.indexOf(':');
        if (colon > 0) {
            handshake.headers[lower(line.left(colon).trimmed().toStdString())]
                = line.mid(colon + 1).trimmed().toStdString();
        }
    }
    return handshake;
}

std::string reason_phrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

} // namespace

// Everything that lives on the server thread.
class FakeTlsServer::Worker : public QTcpServer {
public:
    Worker(FakeTlsServer& owner, QSslConfiguration tls)
        : m_owner(owner)
        , m_tls(std::move(tls))
        , m_websockets(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)
    {
        QObject::connect(&m_websockets, &QWebSocketServer::newConnection, this, [this] { on_upgraded(); });
    }

    ~Worker() override
    {
        close();
        for (auto& [id, connection] : m_connections) {
            if (connection.socket) {
                connection.socket->disconnect(this);
                connection.socket->abort();
                delete connection.socket;
            }
        }
    }

    struct Connection {
        QPointer<QWebSocket> socket;
        QPointer<QSslSocket> tls;
        bool open = true;
    };

    int refuse_status = 0;
    std::string refuse_body;
    bool reading_stopped = false;
    std::map<int, Connection> m_connections;

    int newest_open_id() const
    {
        for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it) {
            if (it->second.open && it->second.socket) {
                return it->first;
            }
        }
        return 0;
    }

    QWebSocket* socket_of(int id) const
    {
        const auto it = m_connections.find(id);
        if (it == m_connections.end() || !it->second.open) {
            return nullptr;
        }
        return it->second.socket.data();
    }

    // The WebSocket reads on readyRead: with the socket's signals held back nothing is read, not
    // even pings, and once its small read buffer is full the socket leaves the rest in the kernel,
    // so the client's uplink fills as it would behind a stalled network.
    void stop_reading_from(QSslSocket* tls) const
    {
        if (tls != nullptr) {
            tls->setReadBufferSize(STALLED_READ_BUFFER_BYTES);
            tls->blockSignals(true);
        }
    }

    // Ends a session as a service does: the close frame first, and the socket only once the client
    // has answered it (the answer arrives, Qt answers back and closes) or CLOSE_ANSWER_MS have
    // passed. QWebSocket::close would close the socket at once, with what the client sent since
    // the last read still unread: the system answers that with a reset, which makes the client's
    // system drop the close frame before the client has read it.
    void close_after_answer(int id, int code, const std::string& reason)
    {
        const Connection& connection = m_connections.at(id);
        if (connection.tls == nullptr) {
            connection.socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromStdString(reason));
            return;
        }
        // A server's frames are not masked; a control frame carries at most 125 bytes.
        QByteArray payload;
        payload.append(static_cast<char>((code >> 8) & 0xff));
        payload.append(static_cast<char>(code & 0xff));
        payload.append(QByteArray::fromStdString(reason).left(123));
        QByteArray frame;
        frame.append(static_cast<char>(0x88)); // final frame, close
        frame.append(static_cast<char>(payload.size()));
        frame.append(payload);
        connection.tls->write(frame);
        QTimer::singleShot(CLOSE_ANSWER_MS, connection.socket.data(), [socket = connection.socket] {
            if (socket) {
                socket->abort();
            }
        });
    }

    void resume_reading_from(QSslSocket* tls) const
    {
        if (tls != nullptr && tls->signalsBlocked()) {
            tls->blockSignals(false);
            tls->setReadBufferSize(0);
            Q_EMIT tls->readyRead(); // what arrived meanwhile
        }
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* tls = new QSslSocket(this);
        if (!tls->setSocketDescriptor(descriptor)) {
            delete tls;
            return;
        }
        tls->setSslConfiguration(m_tls);
        auto encrypted = std::make_shared<bool>(false);
        QObject::connect(tls, &QSslSocket::encrypted, this, [this, tls, encrypted] {
            *encrypted = true;
            on_encrypted(tls);
        });
        QObject::connect(tls, &QAbstractSocket::errorOccurred, this, [this, tls, encrypted](auto) {
            if (!*encrypted) {
                {
                    std::lock_guard lock(m_owner.m_observation_mutex);
                    ++m_owner.m_tls_failures;
                }
                m_owner.notify_observers();
                tls->deleteLater();
            }
        });
        tls->startServerEncryption();
    }

private:
    void on_encrypted(QSslSocket* tls)
    {
        if (refuse_status != 0) {
            auto head = std::make_shared<QByteArray>();
            QObject::connect(tls, &QIODevice::readyRead, this, [this, tls, head] {
                head->append(tls->readAll());
                if (!head->contains("\r\n\r\n")) {
                    return;
                }
                QObject::disconnect(tls, &QIODevice::readyRead, this, nullptr);
                record(parse_request(*head));
                const std::string body = refuse_body.empty()
                    ? R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","code":"invalid_api_key"}})"
                    : refuse_body;
                const std::string response = "HTTP/1.1 " + std::to_string(refuse_status) + " "
                    + reason_phrase(refuse_status) + "\r\nContent-Type: application/json\r\nContent-Length: "
                    + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                tls->write(response.data(), static_cast<qint64>(response.size()));
                tls->disconnectFromHost();
                QObject::connect(tls, &QAbstractSocket::disconnected, tls, &QObject::deleteLater);
            });
            return;
        }
        m_handed_over[tls->peerPort()] = tls;
        m_websockets.handleConnection(tls);
    }

    void on_upgraded()
    {
        while (QWebSocket* socket = m_websockets.nextPendingConnection()) {
            const int id = ++m_last_id;
            QSslSocket* tls = nullptr;
            if (const auto it = m_handed_over.find(socket->peerPort()); it != m_handed_over.end()) {
                tls = it->second.data();
                m_handed_over.erase(it);
            }
            m_connections[id] = Connection { socket, tls, true };

            Handshake handshake;
            const QNetworkRequest request = socket->request();
            handshake.path_and_query = request.url().path(QUrl::FullyEncoded).toStdString();
            if (request.url().hasQuery()) {
                handshake.path_and_query += "?" + request.url().query(QUrl::FullyEncoded).toStdString();
            }
            for (const QByteArray& name : request.rawHeaderList()) {
                handshake.headers[lower(name.toStdString())] = request.rawHeader(name).toStdString();
            }
            {
                std::lock_guard lock(m_owner.m_observation_mutex);
                m_owner.m_handshakes.push_back(std::move(handshake));
                ++m_owner.m_accepted;
                ++m_owner.m_open;
            }
            m_owner.notify_observers();

            QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                [this, id](const QString& text) { m_owner.on_text(id, text.toStdString()); });
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, id](const QByteArray& bytes) { m_owner.on_binary(id, bytes.toStdString()); });
            QObject::connect(socket, &QWebSocket::disconnected, this, [this, id] { on_socket_gone(id); });
            if (reading_stopped) {
                stop_reading_from(tls);
            }
            m_owner.on_connected(id);
        }
    }

    void on_socket_gone(int id)
    {
        auto it = m_connections.find(id);
        if (it == m_connections.end() || !it->second.open) {
            return;
        }
        it->second.open = false;
        {
            std::lock_guard lock(m_owner.m_observation_mutex);
            --m_owner.m_open;
        }
        m_owner.notify_observers();
        m_owner.on_disconnected(id);
        if (it->second.socket) {
            it->second.socket->deleteLater();
        }
    }

    void record(Handshake handshake)
    {
        {
            std::lock_guard lock(m_owner.m_observation_mutex);
            m_owner.m_handshakes.push_back(std::move(handshake));
        }
        m_owner.notify_observers();
    }

    FakeTlsServer& m_owner;
    QSslConfiguration m_tls;
    QWebSocketServer m_websockets;
    std::map<quint16, QPointer<QSslSocket>> m_handed_over;
    int m_last_id = 0;
};

FakeTlsServer::FakeTlsServer(ServerCertificate certificate)
    : m_certificate(certificate)
{
    ensure_core_application();
}

FakeTlsServer::~FakeTlsServer()
{
    stop();
}

int refused_port()
{
    // A free port is taken and given back at once; nothing listens on it afterwards.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    const int port = probe.serverPort();
    probe.close();
    return port;
}

bool FakeTlsServer::start()
{
    if (m_thread.joinable()) {
        return true;
    }
    std::promise<std::pair<QThread*, QEventLoop*>> running;
    std::future<std::pair<QThread*, QEventLoop*>> started = running.get_future();
    m_thread = std::thread([&running] {
        ::pthread_setname_np(::pthread_self(), "fake-tls-server");
        QEventLoop loop;
        running.set_value({ QThread::currentThread(), &loop });
        loop.exec();
    });
    std::tie(m_server_thread, m_loop) = started.get();
    bool listening = false;
    const QSslConfiguration tls = server_tls_configuration(m_certificate);
    // The worker is created on the server thread so that its sockets live there.
    QMetaObject::invokeMethod(
        m_loop,
        [&] {
            m_worker = new Worker(*this, tls);
            listening = m_worker->listen(QHostAddress::LocalHost, 0);
            std::lock_guard lock(m_observation_mutex);
            m_port = listening ? m_worker->serverPort() : 0;
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        stop();
    }
    return listening;
}

void FakeTlsServer::stop()
{
    if (!m_thread.joinable()) {
        return;
    }
    QEventLoop* loop = m_loop;
    Worker* worker = m_worker;
    // The worker goes and the loop ends in one visit; a quit posted before exec() started is
    // still seen, as exec() delivers what was posted.
    QMetaObject::invokeMethod(
        loop,
        [loop, worker] {
            delete worker;
            loop->quit();
        },
        Qt::QueuedConnection);
    m_thread.join();
    m_worker = nullptr;
    m_server_thread = nullptr;
    m_loop = nullptr;
}

void FakeTlsServer::run_on_server_thread(const std::function<void()>& task) const
{
    if (m_worker == nullptr) {
        return;
    }
    if (QThread::currentThread() == m_server_thread) {
        task();
        return;
    }
    QMetaObject::invokeMethod(m_worker, task, Qt::BlockingQueuedConnection);
}

int FakeTlsServer::port() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_port;
}

std::string FakeTlsServer::base_url() const
{
    return "wss://localhost:" + std::to_string(port());
}

void FakeTlsServer::refuse_handshakes(int http_status, std::string body)
{
    run_on_server_thread([&] {
        m_worker->refuse_status = http_status;
        m_worker->refuse_body = body;
    });
}

void FakeTlsServer::stop_reading(bool stopped)
{
    run_on_server_thread([&] {
        m_worker->reading_stopped = stopped;
        for (auto& [id, connection] : m_worker->m_connections) {
            if (stopped) {
                m_worker->stop_reading_from(connection.tls.data());
            } else {
                m_worker->resume_reading_from(connection.tls.data());
            }
        }
    });
}

bool FakeTlsServer::send_text(std::string text)
{
    bool sent = false;
    run_on_server_thread([&] { sent = send_text_to(newest_open_id(), text); });
    return sent;
}

bool FakeTlsServer::send_binary(std::string bytes)
{
    bool sent = false;
    run_on_server_thread([&] {
        if (QWebSocket* socket = m_worker->socket_of(newest_open_id())) {
            socket->sendBinaryMessage(QByteArray::fromStdString(bytes));
            sent = true;
        }
    });
    return sent;
}

bool FakeTlsServer::close_connection(int code, std::string reason)
{
    bool closed = false;
    run_on_server_thread([&] { closed = close_to(newest_open_id(), code, reason); });
    return closed;
}

bool FakeTlsServer::abort_connection()
{
    bool aborted = false;
    run_on_server_thread([&] {
        if (QWebSocket* socket = m_worker->socket_of(newest_open_id())) {
            socket->abort();
            aborted = true;
        }
    });
    return aborted;
}

bool FakeTlsServer::send_text_to(int id, const std::string& text)
{
    QWebSocket* socket = m_worker ? m_worker->socket_of(id) : nullptr;
    if (socket == nullptr) {
        return false;
    }
    socket->sendTextMessage(QString::fromStdString(text));
    return true;
}

bool FakeTlsServer::close_to(int id, int code, const std::string& reason)
{
    QWebSocket* socket = m_worker ? m_worker->socket_of(id) : nullptr;
    if (socket == nullptr) {
        return false;
    }
    m_worker->close_after_answer(id, code, reason);
    return true;
}

int FakeTlsServer::newest_open_id() const
{
    return m_worker ? m_worker->newest_open_id() : 0;
}

int FakeTlsServer::accepted_connections() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_accepted;
}

int FakeTlsServer::open_connections() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_open;
}

int FakeTlsServer::tls_failures() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_tls_failures;
}

std::vector<Handshake> FakeTlsServer::handshakes() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_handshakes;
}

void FakeTlsServer::notify_observers() const
{
    m_observation_changed.notify_all();
}

bool FakeTlsServer::wait_until(const std::function<bool()>& predicate, double timeout_seconds) const
{
    std::unique_lock lock(m_observation_mutex);
    return m_observation_changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), predicate);
}

bool FakeTlsServer::wait_for_accepted(int count, double timeout_seconds) const
{
    return wait_until([&] { return m_accepted >= count; }, timeout_seconds);
}

bool FakeTlsServer::wait_for_open(int count, double timeout_seconds) const
{
    return wait_until([&] { return m_open >= count; }, timeout_seconds);
}

} // namespace brivane::test
