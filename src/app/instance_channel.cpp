#include "app/instance_channel.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#ifdef _WIN32
#include <QtGlobal>
#else
#include <unistd.h>
#endif

namespace brivane {

namespace {

constexpr const char* LOCK_FILE_NAME = "ai_brivane.lock";

QString user_identity()
{
#ifdef _WIN32
    return qEnvironmentVariable("USERNAME");
#else
    return QString::number(::getuid());
#endif
}

// The bytes of one line without its end, or an empty array when no whole line fits the bound.
QByteArray take_line(QLocalSocket& socket)
{
    if (!socket.canReadLine()) {
        return {};
    }
    QByteArray line = socket.readLine(InstanceChannel::MAX_LINE_BYTES + 2);
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    return line;
}

} // namespace

InstanceChannel::InstanceChannel(std::filesystem::path root, QObject* parent)
    : QObject(parent)
    , m_root(std::move(root))
{
}

InstanceChannel::~InstanceChannel()
{
    stop_listening();
}

void InstanceChannel::stop_listening()
{
    if (m_server != nullptr) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    m_handler = nullptr;
}

InstanceChannel::Claim InstanceChannel::claim()
{
    const QString path = QDir(QString::fromStdString(m_root.string())).filePath(QString::fromLatin1(LOCK_FILE_NAME));
    m_lock = std::make_unique<QLockFile>(path);
    // A lock left by a copy that crashed names a process that no longer exists; QLockFile then
    // takes it over. A lock is never taken from a live process, however old.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        return Claim::first;
    }
    if (m_lock->error() == QLockFile::LockFailedError) {
        return Claim::running_elsewhere;
    }
    return Claim::failed;
}

QString InstanceChannel::server_name(const std::filesystem::path& root)
{
    std::error_code ignored;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(root, ignored);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QString::fromStdString(canonical.string()).toUtf8());
    hash.addData(QByteArrayView("\n"));
    hash.addData(user_identity().toUtf8());
    return QStringLiteral("ai-brivane-") + QString::fromLatin1(hash.result().toHex().left(24));
}

bool InstanceChannel::listen(Handler handler, QString* error)
{
    m_handler = std::move(handler);
    const QString name = server_name(m_root);
    // Only the lock holder gets here, so a socket left under this name belongs to a dead copy.
    QLocalServer::removeServer(name);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(8);
    if (!m_server->listen(name)) {
        if (error != nullptr) {
            *error = m_server->errorString();
        }
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::_on_new_connection);
    return true;
}

void InstanceChannel::_on_new_connection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _on_readable(socket); });
        _on_readable(socket);
    }
}

void InstanceChannel::_on_readable(QLocalSocket* socket)
{
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > MAX_LINE_BYTES) {
            socket->write("error: request too long\n");
            socket->setProperty("answered", true);
            socket->disconnectFromServer();
        }
        return;
    }
    const QByteArray line = take_line(*socket);
    QString answer;
    if (line.isEmpty() || line.size() > MAX_LINE_BYTES) {
        answer = QStringLiteral("error: empty or too long request");
    } else {
        answer = m_handler ? m_handler(QString::fromUtf8(line).trimmed()) : QStringLiteral("error: not ready");
    }
    socket->setProperty("answered", true);
    socket->write(answer.toUtf8().left(MAX_LINE_BYTES).replace('\n', ' ') + '\n');
    socket->disconnectFromServer();
}

bool InstanceChannel::send_request(const std::filesystem::path& root, const QString& request, QString& answer)
{
    QLocalSocket socket;
    socket.connectToServer(server_name(root));
    if (!socket.waitForConnected(REPLY_TIMEOUT_MS)) {
        answer = socket.errorString();
        return false;
    }
    socket.write(request.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(REPLY_TIMEOUT_MS)) {
        answer = socket.errorString();
        return false;
    }
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(REPLY_TIMEOUT_MS)) {
            answer = socket.state() == QLocalSocket::UnconnectedState && socket.bytesAvailable() == 0
                ? QStringLiteral("the running copy closed the connection without an answer")
                : socket.errorString();
            if (socket.canReadLine()) {
                break;
            }
            return false;
        }
        if (socket.bytesAvailable() > MAX_LINE_BYTES + 2) {
            answer = QStringLiteral("the answer is too long");
            return false;
        }
    }
    answer = QString::fromUtf8(take_line(socket));
    return true;
}

} // namespace brivane
