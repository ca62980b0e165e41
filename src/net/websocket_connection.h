#pragma once
// One TLS WebSocket connection to a remote service; the single network layer both providers use.
//
// Life cycle: construct with the URL, extra handshake headers, handlers and ping settings; call
// run() on the thread that should own the socket (it opens the connection and blocks there, in
// an event loop of its own, until the connection has ended); send_text() and close() may be
// called from any thread, also from inside a handler. After run() returns the object is spent.
//
// Handlers run on the thread that called run(); whatever a handler throws ends there. Exactly one of on_close /
// on_error ends a connection that was attempted (on_error for a failed handshake, a TLS or socket failure or a pong
// time-out, and a connection that never opened: refused, host not found, TLS failure; on_close for a close handshake or
// the closed socket of an open connection), after which run() returns. Error texts and close reasons are redacted
// (header values and URL query values included). Certificates are always verified: the system store plus the PEM file
// named by the environment variable AI_BRIVANE_CA_FILE, when set (net/tls_configuration.h).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivane {

struct WebSocketHandlers {
    std::function<void()> on_open;
    // The frame's payload; is_binary tells a binary frame (the caller decodes it as UTF-8).
    std::function<void(const std::string& payload, bool is_binary)> on_message;
    std::function<void(const std::string& error_text)> on_error;
    // status_code is 0 when the peer's close frame carried none.
    std::function<void(int status_code, const std::string& reason)> on_close;
};

struct WebSocketOptions {
    double ping_interval_seconds = 0.0; // 0: no pings
    double pong_timeout_seconds = 0.0; // 0: no time-out
    std::string ping_payload;
    double handshake_timeout_seconds = 30.0;
    // A larger incoming message (or frame) ends the connection: the peer is not trusted with memory.
    std::size_t max_incoming_message_bytes = 16U * 1024U * 1024U;
};

class WebSocketConnection {
public:
    using Header = std::pair<std::string, std::string>;

    WebSocketConnection(
        std::string url, std::vector<Header> headers, WebSocketHandlers handlers, WebSocketOptions options = {});
    ~WebSocketConnection();

    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Opens the connection and blocks until it has ended. Never throws.
    void run();

    // Queues one text frame. Returns false when the connection is not open (or already closing).
    [[nodiscard]] bool send_text(std::string_view text);

    // Starts the close handshake (or abandons a connection still being opened); run() then
    // returns. Safe from any thread and more than once.
    void close(int status_code = 1000, std::string_view reason = {});

    [[nodiscard]] bool is_open() const;

    // Bytes handed to send_text() that have not reached the network yet: frames waiting for the
    // socket's thread plus what the socket still buffers (before and after encryption).
    [[nodiscard]] std::size_t unsent_bytes() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace brivane
