#include "app/instance_channel.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <QFileInfo>
#include <QtGlobal>

#ifdef _WIN32
#include "common/windows_named_pipe.h"
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace brivane {

namespace {

constexpr const char* LOCK_FILE_NAME = "ai_brivane.lock";

QString lock_path(const std::filesystem::path& root)
{
    return QDir(QString::fromStdString(root.string())).filePath(QString::fromLatin1(LOCK_FILE_NAME));
}

QString user_identity()
{
#ifdef _WIN32
    // The SID, unlike the user name, is the user's alone: another user cannot pick the same one.
    const std::string sid = current_user_sid_text();
    return sid.empty() ? qEnvironmentVariable("USERNAME") : QString::fromStdString(sid);
#else
    return QString::number(::getuid());
#endif
}

// The process at the other end of a connected socket; -1 when it cannot be told.
qint64 server_process_id(const QLocalSocket& socket)
{
#ifdef _WIN32
    const unsigned long process = pipe_server_process_id(reinterpret_cast<void*>(socket.socketDescriptor()));
    return process == 0 ? -1 : static_cast<qint64>(process);
#else
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0
        || peer.uid != ::getuid()) {
        return -1;
    }
    return peer.pid;
#endif
}

// Empty when the server at the other end of `socket` is the copy that holds the lock of `root`;
// otherwise why not.
QString check_server(const std::filesystem::path& root, const QLocalSocket& socket)
{
    qint64 lock_holder = 0;
    QString host;
    QString application;
    const QLockFile lock(lock_path(root));
    if (!lock.getLockInfo(&lock_holder, &host, &application)) {
        return QStringLiteral("a program answers at %1, but no running copy holds the lock file %2; the request was "
                              "not sent")
            .arg(socket.fullServerName(), lock_path(root));
    }
    const qint64 server = server_process_id(socket);
    if (server != lock_holder) {
        return QStringLiteral("the program answering at %1 (process %2) is not the running copy (process %3 holds the "
                              "lock); another program may have taken the name, so the request was not sent")
            .arg(socket.fullServerName(), server < 0 ? QStringLiteral("unknown") : QString::number(server),
                QString::number(lock_holder));
    }
    return {};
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
#ifdef _WIN32
    m_first_instance.reset();
#endif
    m_handler = nullptr;
}

InstanceChannel::Claim InstanceChannel::claim()
{
    m_lock = std::make_unique<QLockFile>(lock_path(m_root));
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
    const QString name = QStringLiteral("ai-brivane-") + QString::fromLatin1(hash.result().toHex().left(24));
#ifndef _WIN32
    // The user's own runtime folder, which no other user can enter; the shared temporary folder
    // (Qt's place for a bare name) only where there is none.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QFileInfo folder(runtime);
    if (!runtime.isEmpty() && folder.isAbsolute() && folder.isDir()) {
        return QDir(runtime).filePath(name);
    }
#endif
    return name;
}

bool InstanceChannel::listen(Handler handler, QString* error)
{
    m_handler = std::move(handler);
    const QString name = server_name(m_root);
#ifdef _WIN32
    // A pipe of this name that exists already is another program's: refuse to share the name.
    std::string taken;
    m_first_instance = FirstPipeInstance::claim(L"\\\\.\\pipe\\" + name.toStdWString(), &taken);
    if (!m_first_instance) {
        if (error != nullptr) {
            *error = QString::fromStdString(taken);
        }
        return false;
    }
#else
    // Only the lock holder gets here, so a socket left under this name belongs to a dead copy.
    QLocalServer::removeServer(name);
#endif
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(8);
    if (!m_server->listen(name)) {
        if (error != nullptr) {
            *error = m_server->errorString();
        }
        delete m_server;
        m_server = nullptr;
#ifdef _WIN32
        m_first_instance.reset();
#endif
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
    if (const QString refused = check_server(root, socket); !refused.isEmpty()) {
        answer = refused;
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
