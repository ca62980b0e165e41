#pragma once
// One provider connection kept open for a session: a reader thread that opens the WebSocket,
// reconnects after every drop with the reconnect policy, and runs the provider's handlers; the
// hand-over of audio frames to the socket within a bound; and the rules for ending.
// The provider client keeps only its protocol (what it sends, what the messages mean) and talks
// to its callers through report(), which no exception passes and which falls silent once the
// session is over.
//
// Life cycle: construct, start() with the owner to keep alive, stop() (safe twice, from any
// thread, also from inside a handler on the reader thread), destroy (no report after that).
//
// Ending. stop() waits at most 2.5 seconds for the reader. A reader that ends within its bound is
// joined; one that does not (a handler that takes long, such as a slow device opening inside the
// session-ready callback) is let go: it holds the owner it was started with, so nothing it
// touches is freed under it, it sees the stop flag, and from then on no report reaches the
// callers. A thread is never joined from itself. The destructor stops and
// closes the reports; a report already running is the caller's own code and is not waited for
// (waiting there could wait for a lock that the caller holds while it tears the client down).
//
// Audio. A microphone block goes from the caller's thread straight into the socket's one queue of
// frames, which the socket's own thread empties onto the network: nothing on the way waits for
// the network or polls. What the socket holds unsent stays within `max_unsent_bytes`: audio that
// does not fit is refused (the newest is dropped, as what waits is older and due first), and
// congested() tells the provider to skip large optional frames such as screen images.

#include "common/clock.h"
#include "common/event.h"
#include "net/guarded_call.h"
#include "net/reconnect_policy.h"
#include "net/websocket_connection.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brivane {

struct ReconnectingConnectionOptions {
    std::string reader_thread_name;
    WebSocketOptions socket;
    // Texts never to appear in a report: the key, and whatever else the provider names.
    std::vector<std::string> secrets;
    // The bound on unsent bytes that audio must fit in; 0: no bound.
    std::size_t max_unsent_bytes = 0;
    // Measures how long a connection stayed ready; the system clock when empty.
    MonotonicClock clock;
    // The wait before a reconnect; must return early once `stop_flag` is set. Empty: waits on the
    // stop flag.
    std::function<void(double seconds, Event& stop_flag)> retry_wait;
    double reader_join_seconds = 2.5;
};

// The provider's part. All run on the reader thread except on_audio_send_failed (the thread that
// sends the audio). Absent ones are skipped; what they throw is swallowed.
struct ReconnectingConnectionHooks {
    std::function<void()> on_attempt; // a connection is about to be opened
    std::function<void()> on_open;
    std::function<void(const std::string& payload, bool is_binary)> on_message;
    std::function<void(const std::string& error_text)> on_socket_error; // already redacted
    // A close that really happened (never for a connection that did not open); code 0: none given.
    std::function<void(int code, const std::string& reason)> on_close;
    std::function<void(const std::string& failure)> on_run_failure; // running the socket threw
    std::function<void(int delay_seconds)> on_retry; // only for a wait longer than 0
    std::function<void()> on_finished; // the loop is over (stop or end_after_this_connection)
    std::function<void()> on_audio_send_failed;
};

class ReconnectingConnection {
public:
    enum class SendResult {
        sent,
        no_connection, // no socket right now: nothing to report
        refused, // the socket did not take the frame (it is closing)
    };

    ReconnectingConnection(ReconnectingConnectionOptions options, ReconnectingConnectionHooks hooks);
    ~ReconnectingConnection();

    ReconnectingConnection(const ReconnectingConnection&) = delete;
    ReconnectingConnection& operator=(const ReconnectingConnection&) = delete;

    // Starts both threads, which keep `owner` alive until they end. Returns false (and does
    // nothing) while the reader loop still runs or when called on the reader thread. Threads of
    // an earlier run that outlived their stop are waited for first.
    bool start(std::string url, std::vector<WebSocketConnection::Header> headers, std::shared_ptr<void> owner);
    void stop();
    // No report reaches the callers any more (their owner is going away); a report already
    // running is not waited for.
    void close_reports();

    [[nodiscard]] bool is_running() const;
    [[nodiscard]] bool on_reader_thread() const;
    [[nodiscard]] bool stop_requested() const { return m_stop.is_set(); }

    // Ready: the remote session is set up. Cleared at every attempt, on every end and by stop.
    void mark_ready();
    void clear_ready();
    [[nodiscard]] bool is_ready() const { return m_ready.is_set(); }

    // The loop ends after the current connection (a failure no reconnect can mend).
    void end_after_this_connection() { m_ending.set(); }
    [[nodiscard]] bool is_ending() const { return m_ending.is_set(); }
    // The server announced the end of this connection: the next one is opened at once.
    void resume_at_once() { m_resume_at_once = true; }

    // One text frame on the current socket, one frame at a time.
    SendResult send(std::string_view frame);
    // Hands an audio frame to the socket without waiting. False without a ready session, when
    // stopped, or when the frame would take the unsent bytes past their bound.
    bool send_audio(std::string_view frame);
    [[nodiscard]] std::size_t unsent_bytes() const;
    // Half the bound already waits: large optional frames are better skipped.
    [[nodiscard]] bool congested() const;

    // Calls a callback of the provider's caller: skipped once the session is over, nothing it
    // throws goes further.
    template <typename Callback, typename... Args> void report(const Callback& callback, Args&&... args)
    {
        m_gate.call(callback, std::forward<Args>(args)...);
    }
    [[nodiscard]] std::string redact(std::string_view text) const;

private:
    struct Threads {
        // A constructor rather than member initializers: clang cannot use those of a nested class
        // while the enclosing class (which holds an optional of it) is incomplete.
        Threads()
            : reader_done(std::make_shared<Event>())
        {
        }
        std::thread reader;
        std::shared_ptr<Event> reader_done;
    };

    void _run_loop(const std::string& url, const std::vector<WebSocketConnection::Header>& headers, Event& loop_over);
    // With debug records on, notes the upload backlog now and then (for long runs).
    void _note_backlog(std::size_t bytes);
    std::shared_ptr<WebSocketConnection> _socket() const;
    SendResult _send_locked(std::string_view frame); // send lock held
    [[nodiscard]] double now() const;

    const ReconnectingConnectionOptions m_options;
    const ReconnectingConnectionHooks m_hooks;
    CallbackGate m_gate;

    Event m_stop;
    Event m_ready;
    Event m_ending;
    std::atomic<bool> m_resume_at_once { false };
    std::atomic<double> m_ready_since { -1.0 };

    mutable std::mutex m_lifecycle_mutex; // start and stop against each other
    std::optional<Threads> m_threads;
    std::shared_ptr<Event> m_loop_over = std::make_shared<Event>(); // set before the last report
    std::vector<Threads> m_let_go; // outlived their stop; waited for by the next start
    std::atomic<std::thread::id> m_reader_id;

    mutable std::mutex m_send_mutex; // one frame at a time
    mutable std::mutex m_socket_mutex;
    std::shared_ptr<WebSocketConnection> m_socket;

    std::mutex m_backlog_mutex;
    double m_backlog_note_at = 0.0;
    std::size_t m_backlog_max_bytes = 0;
};

} // namespace brivane
