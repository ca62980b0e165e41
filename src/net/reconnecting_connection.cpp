#include "net/reconnecting_connection.h"

#include "common/thread_name.h"
#include "logging/app_logger.h"

#include <algorithm>
#include <exception>

namespace brivane {

namespace {

// With debug records on, the upload backlog is noted this often (for long runs).
constexpr double BACKLOG_REPORT_SECONDS = 10.0;

bool is_current(const std::thread& thread)
{
    return thread.get_id() == std::this_thread::get_id();
}

// Joins `thread`, or lets it go when it is the calling thread (a thread cannot wait for itself).
void join_or_let_go(std::thread& thread)
{
    if (!thread.joinable()) {
        return;
    }
    if (is_current(thread)) {
        thread.detach();
    } else {
        thread.join();
    }
}

} // namespace

ReconnectingConnection::ReconnectingConnection(ReconnectingConnectionOptions options, ReconnectingConnectionHooks hooks)
    : m_options(std::move(options))
    , m_hooks(std::move(hooks))
{
}

ReconnectingConnection::~ReconnectingConnection()
{
    m_gate.close();
    stop();
    // Whatever is left has ended or is this very thread (the owner died with its last user).
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (m_threads) {
        join_or_let_go(m_threads->reader);
    }
    for (auto& threads : m_let_go) {
        join_or_let_go(threads.reader);
    }
}

bool ReconnectingConnection::start(
    std::string url, std::vector<WebSocketConnection::Header> headers, std::shared_ptr<void> owner)
{
    if (on_reader_thread()) {
        return false; // the reader cannot wait for itself to end
    }
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (m_threads && !m_threads->reader_done->is_set() && !m_loop_over->is_set()) {
        return false;
    }
    // Threads of an earlier run (ended on their own, or let go by stop) are gone before the flags
    // they read are cleared.
    m_stop.set();
    if (m_threads) {
        m_let_go.push_back(std::move(*m_threads));
        m_threads.reset();
    }
    for (auto& threads : m_let_go) {
        join_or_let_go(threads.reader);
    }
    m_let_go.clear();

    m_stop.clear();
    m_ending.clear();
    m_ready.clear();
    m_resume_at_once = false;
    m_ready_since = -1.0;
    {
        std::lock_guard lock(m_backlog_mutex);
        m_backlog_note_at = monotonic_seconds() + BACKLOG_REPORT_SECONDS;
        m_backlog_max_bytes = 0;
    }
    m_gate.open();

    m_threads.emplace();
    m_loop_over = std::make_shared<Event>();
    m_threads->reader = std::thread([this, owner, url = std::move(url), headers = std::move(headers),
                                        loop_over = m_loop_over, done = m_threads->reader_done]() mutable {
        m_reader_id = std::this_thread::get_id();
        set_current_thread_name(m_options.reader_thread_name);
        _run_loop(url, headers, *loop_over);
        owner.reset(); // may end this object: nothing of it is touched afterwards
        done->set();
    });
    m_reader_id = m_threads->reader.get_id();
    return true;
}

void ReconnectingConnection::stop()
{
    m_stop.set();
    clear_ready();
    if (const auto socket = _socket()) {
        socket->close();
    }
    if (on_reader_thread()) {
        // The reader cannot wait for itself: it sees the stop flag and ends on its own; the next
        // start, stop or the destructor on another thread finishes the work.
        return;
    }
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (!m_threads) {
        return;
    }
    if (m_threads->reader_done->wait_for(m_options.reader_join_seconds)) {
        join_or_let_go(m_threads->reader);
    } else {
        // The reader is held up (in a slow callback, most likely). It keeps its owner alive and
        // ends on its own; the session it served is over, so it reports nothing more.
        m_gate.close();
        m_let_go.push_back(std::move(*m_threads));
    }
    m_threads.reset();
    m_reader_id = std::thread::id();
}

void ReconnectingConnection::close_reports()
{
    m_gate.close();
}

bool ReconnectingConnection::is_running() const
{
    std::lock_guard lifecycle(m_lifecycle_mutex);
    return m_threads && !m_loop_over->is_set();
}

bool ReconnectingConnection::on_reader_thread() const
{
    return m_reader_id.load() == std::this_thread::get_id();
}

void ReconnectingConnection::mark_ready()
{
    double unset = -1.0;
    m_ready_since.compare_exchange_strong(unset, now());
    m_ready.set();
}

void ReconnectingConnection::clear_ready()
{
    m_ready.clear();
}

double ReconnectingConnection::now() const
{
    return m_options.clock ? m_options.clock() : monotonic_seconds();
}

std::string ReconnectingConnection::redact(std::string_view text) const
{
    return brivane::redact(text, m_options.secrets);
}

std::shared_ptr<WebSocketConnection> ReconnectingConnection::_socket() const
{
    std::lock_guard lock(m_socket_mutex);
    return m_socket;
}

void ReconnectingConnection::_run_loop(
    const std::string& url, const std::vector<WebSocketConnection::Header>& headers, Event& loop_over)
{
    int attempt = 0;
    double immediate_resume_at = -NO_EARLIER_RESUME;
    while (!m_stop.is_set() && !m_ending.is_set()) {
        clear_ready();
        m_ready_since = -1.0;
        m_resume_at_once = false;
        guarded_call(m_hooks.on_attempt);

        WebSocketHandlers handlers;
        handlers.on_open = m_hooks.on_open;
        handlers.on_message = m_hooks.on_message;
        handlers.on_error = m_hooks.on_socket_error;
        handlers.on_close = [this](int code, const std::string& reason) {
            clear_ready();
            guarded_call(m_hooks.on_close, code, reason);
        };
        try {
            auto socket = std::make_shared<WebSocketConnection>(url, headers, std::move(handlers), m_options.socket);
            bool cancelled = false;
            {
                std::lock_guard lock(m_socket_mutex);
                // stop() reads the socket under this lock after setting the flag: a socket stored
                // after that read is never run.
                cancelled = m_stop.is_set();
                if (!cancelled) {
                    m_socket = socket;
                }
            }
            if (!cancelled) {
                socket->run();
            }
        } catch (const std::exception& failure) {
            guarded_call(m_hooks.on_run_failure, redact(failure.what()));
        } catch (...) {
            guarded_call(m_hooks.on_run_failure, std::string("unknown failure"));
        }
        {
            std::lock_guard lock(m_socket_mutex);
            m_socket.reset();
        }
        const double ready_since = m_ready_since.exchange(-1.0);
        const double ready_seconds = ready_since >= 0.0 ? std::max(0.0, now() - ready_since) : 0.0;
        clear_ready();

        if (m_stop.is_set() || m_ending.is_set()) {
            break;
        }
        const double ended_at = now();
        const ReconnectStep step = next_reconnect(
            attempt, { ready_seconds, m_resume_at_once.exchange(false), ended_at - immediate_resume_at });
        attempt = step.attempt;
        if (step.delay_seconds == 0) {
            immediate_resume_at = ended_at;
        } else {
            guarded_call(m_hooks.on_retry, step.delay_seconds);
            if (m_options.retry_wait) {
                m_options.retry_wait(static_cast<double>(step.delay_seconds), m_stop);
            } else {
                m_stop.wait_for(static_cast<double>(step.delay_seconds));
            }
        }
    }
    clear_ready();
    // Marked before the last report, so that a start() prompted by it finds the loop over.
    loop_over.set();
    guarded_call(m_hooks.on_finished);
}

ReconnectingConnection::SendResult ReconnectingConnection::send(std::string_view frame)
{
    std::lock_guard lock(m_send_mutex);
    return _send_locked(frame);
}

ReconnectingConnection::SendResult ReconnectingConnection::_send_locked(std::string_view frame)
{
    const auto socket = _socket();
    if (!socket) {
        return SendResult::no_connection;
    }
    return socket->send_text(frame) ? SendResult::sent : SendResult::refused;
}

bool ReconnectingConnection::send_audio(std::string_view frame)
{
    // On the microphone's thread: a check of the bound and a hand-over to the socket's queue,
    // which the socket's own thread empties. Audio of a moment without a session would be stale
    // by the time there is one.
    if (m_stop.is_set() || !m_ready.is_set()) {
        return false;
    }
    SendResult result = SendResult::no_connection;
    std::size_t unsent = 0;
    {
        std::lock_guard lock(m_send_mutex);
        const auto socket = _socket();
        if (!socket) {
            return false;
        }
        unsent = socket->unsent_bytes();
        if (m_options.max_unsent_bytes > 0 && unsent + frame.size() > m_options.max_unsent_bytes) {
            return false; // the newest audio is dropped: what waits already is older and due first
        }
        result = _send_locked(frame);
    }
    if (result == SendResult::sent) {
        _note_backlog(unsent + frame.size());
        return true;
    }
    guarded_call(m_hooks.on_audio_send_failed);
    return false;
}

std::size_t ReconnectingConnection::unsent_bytes() const
{
    const auto socket = _socket();
    return socket ? socket->unsent_bytes() : 0;
}

bool ReconnectingConnection::congested() const
{
    return m_options.max_unsent_bytes > 0 && unsent_bytes() > m_options.max_unsent_bytes / 2;
}

void ReconnectingConnection::_note_backlog(std::size_t bytes)
{
    if (!AppLogger::debug_enabled()) {
        return;
    }
    std::size_t max_bytes = 0;
    {
        std::lock_guard lock(m_backlog_mutex);
        m_backlog_max_bytes = std::max(m_backlog_max_bytes, bytes);
        const double now = monotonic_seconds();
        if (now < m_backlog_note_at) {
            return;
        }
        max_bytes = m_backlog_max_bytes;
        m_backlog_max_bytes = 0;
        m_backlog_note_at = now + BACKLOG_REPORT_SECONDS;
    }
    AppLogger::write_debug("Upload backlog (" + m_options.reader_thread_name + "): now " + std::to_string(bytes)
        + " bytes, max " + std::to_string(max_bytes) + " bytes");
}

} // namespace brivane
