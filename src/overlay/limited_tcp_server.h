#pragma once
// The subtitle page server's listening socket: at most a fixed number of connections are open at
// once, each under a ConnectionGuard. When all places are taken it stops accepting, so that later
// connections wait in the system's queue instead of being turned away, and takes them as places
// free up; the guards' deadlines make sure that places do free up.
//
// Lives on the GUI thread, owned by the HTTP server it is bound to.

#include "overlay/connection_guard.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>

#include <vector>

class QTcpSocket;

namespace brivane {

class LimitedTcpServer : public QTcpServer {
    Q_OBJECT

public:
    LimitedTcpServer(int max_connections, const ConnectionLimits& limits, QObject* parent = nullptr);

    // The connection from `address`:`port` has become a page: its guard steps back, and the
    // socket is deleted once it closes (the WebSocket that took it over does not delete it).
    void release(const QHostAddress& address, quint16 port);

    [[nodiscard]] int open_connections() const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void _review();

    const int m_max_connections;
    const ConnectionLimits m_limits;
    const int m_default_max_pending;
    std::vector<QPointer<QTcpSocket>> m_open;
    bool m_paused = false;
};

} // namespace brivane
