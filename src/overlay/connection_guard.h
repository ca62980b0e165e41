#pragma once
// The limits one HTTP connection of the subtitle page's server lives under, from the moment it is
// accepted until it closes or becomes a page (a WebSocket, which OverlayServer bounds itself):
//   - every byte it sends counts against one cap for its whole life, however it is split;
//   - a head that announces a body, or bytes that are not HTTP, close it;
//   - a request head must be complete within the head deadline of the connection's start or of
//     the end of its previous answer, so silent and trickling connections cannot hold a place;
//   - while an answer is being written, the client must take some of it every idle timeout.
//
// Lives on the server's thread as a child of its socket, so it goes when the socket goes.

#include "overlay/request_head_reader.h"

#include <QObject>
#include <QTimer>

class QTcpSocket;

namespace brivane {

struct ConnectionLimits {
    qint64 max_bytes = qint64 { 64 } * 1024; // a browser's requests for the page and its pictures take a few KB
    int head_deadline_ms = 10'000;
    int idle_timeout_ms = 10'000;
};

class ConnectionGuard : public QObject {
    Q_OBJECT

public:
    // Starts watching `socket`. Call before the HTTP server connects its own reader, and call
    // `follow_reader` right after it has: the guard must see each piece of data first and learn
    // what the reader left.
    ConnectionGuard(QTcpSocket* socket, const ConnectionLimits& limits);

    void follow_reader();
    // The connection has become a page: its limits are the page's from now on.
    void release();

private:
    enum class State {
        waiting_for_head,
        answering,
        released,
    };

    void _before_reader();
    void _after_reader();
    void _written();
    void _expired();
    void _wait_for_head();
    void _refuse_body();

    QTcpSocket* m_socket;
    ConnectionLimits m_limits;
    RequestHeadReader m_heads;
    QTimer m_timer;
    State m_state = State::waiting_for_head;
    qint64 m_bytes_received = 0;
    qint64 m_left_by_reader = 0; // bytes the HTTP server's reader left unread last time
};

} // namespace brivane
