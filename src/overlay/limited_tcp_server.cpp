#include "overlay/limited_tcp_server.h"

#include <QTcpSocket>

#include <algorithm>

namespace brivane {

LimitedTcpServer::LimitedTcpServer(int max_connections, const ConnectionLimits& limits, QObject* parent)
    : QTcpServer(parent)
    , m_max_connections(max_connections)
    , m_limits(limits)
    , m_default_max_pending(maxPendingConnections())
{
}

void LimitedTcpServer::release(const QHostAddress& address, quint16 port)
{
    for (const QPointer<QTcpSocket>& socket : m_open) {
        if (socket.isNull() || socket->peerPort() != port || socket->peerAddress() != address) {
            continue;
        }
        if (auto* guard = socket->findChild<ConnectionGuard*>(QString(), Qt::FindDirectChildrenOnly)) {
            guard->release();
        }
        QTcpSocket* raw = socket.data();
        connect(raw, &QTcpSocket::disconnected, raw, &QObject::deleteLater);
        connect(raw, &QObject::destroyed, this, &LimitedTcpServer::_review);
        if (raw->state() == QAbstractSocket::UnconnectedState) {
            raw->deleteLater();
        }
        return;
    }
}

int LimitedTcpServer::open_connections() const
{
    return static_cast<int>(std::count_if(m_open.begin(), m_open.end(), [](const QPointer<QTcpSocket>& socket) {
        return !socket.isNull() && socket->state() != QAbstractSocket::UnconnectedState;
    }));
}

void LimitedTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    auto* guard = new ConnectionGuard(socket, m_limits);
    connect(guard, &QObject::destroyed, this, &LimitedTcpServer::_review);
    m_open.emplace_back(socket);
    addPendingConnection(socket); // the HTTP server connects its reader here
    guard->follow_reader();
    _review();
}

void LimitedTcpServer::_review()
{
    std::erase_if(m_open, [](const QPointer<QTcpSocket>& socket) {
        return socket.isNull() || socket->state() == QAbstractSocket::UnconnectedState;
    });
    const bool full = static_cast<int>(m_open.size()) >= m_max_connections;
    if (full && !m_paused) {
        // No pending place stops the accepting loop at once; pausing keeps it stopped.
        m_paused = true;
        setMaxPendingConnections(0);
        pauseAccepting();
    } else if (!full && m_paused) {
        m_paused = false;
        setMaxPendingConnections(m_default_max_pending);
        resumeAccepting();
    }
}

} // namespace brivane
