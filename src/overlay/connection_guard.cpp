#include "overlay/connection_guard.h"

#include <QTcpSocket>

#include <algorithm>

namespace brivane {

ConnectionGuard::ConnectionGuard(QTcpSocket* socket, const ConnectionLimits& limits)
    : QObject(socket)
    , m_socket(socket)
    , m_limits(limits)
{
    // Never more in memory than the cap allows, whatever the client pushes.
    m_socket->setReadBufferSize(m_limits.max_bytes + 1);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionGuard::_expired);
    connect(m_socket, &QTcpSocket::readyRead, this, &ConnectionGuard::_before_reader);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &ConnectionGuard::_written);
    _wait_for_head();
}

void ConnectionGuard::follow_reader()
{
    connect(m_socket, &QTcpSocket::readyRead, this, &ConnectionGuard::_after_reader);
}

void ConnectionGuard::release()
{
    m_state = State::released;
    m_timer.stop();
    disconnect(m_socket, nullptr, this, nullptr);
}

void ConnectionGuard::_before_reader()
{
    if (m_state == State::released || !m_socket->isOpen()) {
        return;
    }
    // What the reader left last time is still there; only the rest is new.
    const qint64 available = m_socket->bytesAvailable();
    const qint64 fresh = std::max<qint64>(0, available - m_left_by_reader);
    m_bytes_received += fresh;
    if (m_bytes_received > m_limits.max_bytes) {
        m_socket->abort();
        return;
    }
    if (fresh == 0) {
        return;
    }
    const RequestHeadReader::Progress progress = m_heads.add(m_socket->peek(available).right(fresh));
    if (progress.fault == HeadFault::not_http) {
        m_socket->abort();
    } else if (progress.fault == HeadFault::has_body) {
        _refuse_body();
    } else if (progress.heads_completed > 0) {
        m_state = State::answering;
        m_timer.start(m_limits.idle_timeout_ms);
    }
}

void ConnectionGuard::_after_reader()
{
    m_left_by_reader = m_socket->bytesAvailable();
}

void ConnectionGuard::_written()
{
    if (m_state != State::answering) {
        return;
    }
    if (m_socket->bytesToWrite() > 0) {
        m_timer.start(m_limits.idle_timeout_ms); // the client takes the answer, however slowly
    } else {
        _wait_for_head();
    }
}

void ConnectionGuard::_expired()
{
    if (m_state != State::released) {
        m_socket->abort();
    }
}

void ConnectionGuard::_wait_for_head()
{
    m_state = State::waiting_for_head;
    m_timer.start(m_limits.head_deadline_ms);
}

void ConnectionGuard::_refuse_body()
{
    // The body is never read: what has come of it is dropped before the HTTP server sees the head,
    // the client is told why, and the connection closes once that is written.
    m_socket->skip(m_socket->bytesAvailable());
    m_socket->write(
        QByteArrayLiteral("HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    m_state = State::answering;
    m_timer.start(m_limits.idle_timeout_ms);
    m_socket->disconnectFromHost();
}

} // namespace brivane
