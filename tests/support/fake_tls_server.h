#pragma once
// A secure WebSocket server on 127.0.0.1 for tests, running on its own thread with its own event
// loop. Tests script it from their own thread; subclasses (the fake provider services) react to
// connections and messages in the virtual hooks, which run on the server thread.
//
// Life cycle: construct, start() (listens on a free port), script, stop() (also from the
// destructor; a subclass must call stop() in its own destructor, before its members go away).
// Every scripting call is thread-safe and returns after the server thread has done it.

#include "support/tls_test_certificates.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QEventLoop;
class QThread;
class QObject;

namespace brivane::test {

// What a client sent in its opening handshake.
struct Handshake {
    std::string path_and_query; // e.g. "/v1/realtime?model=x"
    std::map<std::string, std::string> headers; // names lower-cased
};

// A port on 127.0.0.1 where nothing listens: connecting to it is refused.
[[nodiscard]] int refused_port();

class FakeTlsServer {
public:
    explicit FakeTlsServer(ServerCertificate certificate = ServerCertificate::trusted);
    virtual ~FakeTlsServer();

    FakeTlsServer(const FakeTlsServer&) = delete;
    FakeTlsServer& operator=(const FakeTlsServer&) = delete;

    // Listens on 127.0.0.1 on a free port. Returns false when it cannot.
    bool start();
    void stop();

    [[nodiscard]] int port() const;
    // "wss://localhost:<port>": the host a client overrides its endpoint with.
    [[nodiscard]] std::string base_url() const;

    // --- faults and scripting (any thread) -------------------------------------------------
    // Answers the next handshakes with this HTTP status and body instead of upgrading; 0 accepts.
    void refuse_handshakes(int http_status, std::string body = {});
    // Stops reading from the open connections (and new ones): pings then go unanswered and
    // messages unread, as with a peer that has hung or a network that has stalled. With false,
    // reading resumes, also on the connections that were held, from where it stopped.
    void stop_reading(bool stopped = true);
    // Sends to the newest open connection. Returns false when there is none.
    bool send_text(std::string text);
    bool send_binary(std::string bytes);
    // Close handshake with this code from the newest open connection: the close frame, then the
    // socket once the client has answered (as a service closes; see close_to).
    bool close_connection(int code, std::string reason = {});
    // Drops the newest open connection's TCP connection without a close frame.
    bool abort_connection();

    // --- observations (any thread) ---------------------------------------------------------
    [[nodiscard]] int accepted_connections() const; // WebSocket connections upgraded so far
    [[nodiscard]] int open_connections() const;
    [[nodiscard]] int tls_failures() const; // TLS handshakes the client gave up on
    [[nodiscard]] std::vector<Handshake> handshakes() const; // accepted and refused alike
    // Waits until `predicate` (evaluated under the observation lock) holds or the time passes.
    bool wait_until(const std::function<bool()>& predicate, double timeout_seconds) const;
    bool wait_for_accepted(int count, double timeout_seconds) const;
    bool wait_for_open(int count, double timeout_seconds) const;

protected:
    // Hooks on the server thread; `id` numbers the connections from 1.
    virtual void on_connected(int /*id*/) { }
    virtual void on_text(int /*id*/, const std::string& /*text*/) { }
    virtual void on_binary(int /*id*/, const std::string& /*bytes*/) { }
    virtual void on_disconnected(int /*id*/) { }

    // Server thread only.
    bool send_text_to(int id, const std::string& text);
    bool close_to(int id, int code, const std::string& reason);
    [[nodiscard]] int newest_open_id() const;

    // Runs `task` on the server thread and waits for it.
    void run_on_server_thread(const std::function<void()>& task) const;
    // Wakes wait_until() callers; subclasses call it after changing what they observe. The
    // observation lock is also the subclass's lock for its records.
    void notify_observers() const;
    std::mutex& observation_mutex() const { return m_observation_mutex; }

private:
    class Worker;
    friend class Worker;

    ServerCertificate m_certificate;
    // A joinable thread rather than a QThread: QThread::wait() returns before the thread has run
    // its thread-local clean-up, which can then race the process's exit.
    std::thread m_thread;
    QThread* m_server_thread = nullptr; // Qt's view of m_thread, while it runs
    QEventLoop* m_loop = nullptr; // lives on m_thread
    Worker* m_worker = nullptr; // lives on m_thread

    mutable std::mutex m_observation_mutex;
    mutable std::condition_variable m_observation_changed;
    int m_port = 0;
    int m_accepted = 0;
    int m_open = 0;
    int m_tls_failures = 0;
    std::vector<Handshake> m_handshakes;
};

} // namespace brivane::test
