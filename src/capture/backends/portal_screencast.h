#pragma once
// One screen-cast session with the desktop's portal (org.freedesktop.portal.ScreenCast on the
// session bus): CreateSession, SelectSources, Start (where the desktop may ask the player what to
// share), then OpenPipeWireRemote for the PipeWire connection that carries the frames. The portal
// answers each step later, through a Request object's Response signal; every wait for it is
// bounded, and interrupt() ends it at once.
//
// Threads: start, session_closed and close run on one thread (the capture thread, a plain thread
// with no running event loop: each wait runs a local event loop there); interrupt may be called
// from any thread. A QCoreApplication must exist.

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class QEventLoop;

namespace brivane {

class PortalSignalReceiver;

enum class ScreenCastSource {
    monitor,
    window, // falls back to a monitor when the portal offers no windows
};

struct ScreenCastRequest {
    ScreenCastSource source = ScreenCastSource::monitor;
    std::string restore_token; // empty: the desktop asks
};

enum class ScreenCastOutcome {
    started,
    portal_missing, // no session bus, no portal on it, or a portal without screen casting
    refused, // the player declined in the desktop's dialog
    failed, // anything else; the error says what
    interrupted, // interrupt() ended a wait
};

struct ScreenCastStart {
    ScreenCastOutcome outcome = ScreenCastOutcome::failed;
    int pipewire_fd = -1; // the caller's to close once started
    std::uint32_t node_id = 0;
    std::string restore_token; // the portal's new token; empty when it gave none
    bool window_offered = false; // the portal could let the player pick one window
    std::string error; // English, for the log
};

class PortalScreenCast {
public:
    // Bounds of the waits: a step the portal answers by itself, and SelectSources and Start, where
    // the player may take a while over the desktop's dialog (wlroots desktops ask in the first,
    // GNOME and KDE in the second).
    static constexpr double STEP_TIMEOUT_SECONDS = 30.0;
    static constexpr double DIALOG_TIMEOUT_SECONDS = 300.0;

    PortalScreenCast();
    ~PortalScreenCast();
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // Runs the whole handshake. A session that did not start is closed again.
    [[nodiscard]] ScreenCastStart start(const ScreenCastRequest& request);
    // Whether the desktop has closed the started session (the player stopped sharing). Handles the
    // portal's signals that arrived since the last call; never blocks.
    [[nodiscard]] bool session_closed();
    // Closes the session and the bus connection. Safe to call more than once.
    void close();
    // Ends a wait in start at once, and every later one.
    void interrupt();

private:
    enum class Wait {
        done,
        timed_out,
        interrupted,
    };
    struct Reply; // a call's answer: the message, or the error

    [[nodiscard]] Reply _call(const QString& path, const QString& interface, const QString& method,
        const QList<QVariant>& arguments, double timeout_seconds);
    [[nodiscard]] Reply _request(
        const QString& method, const QList<QVariant>& arguments, const QString& token, double timeout_seconds);
    [[nodiscard]] Wait _wait(const std::function<bool()>& done, double timeout_seconds);
    [[nodiscard]] QString _request_path(const QString& token) const;
    [[nodiscard]] QString _new_token();
    [[nodiscard]] ScreenCastStart _start(const ScreenCastRequest& request);

    std::mutex m_mutex; // guards m_loop and m_interrupted
    QEventLoop* m_loop = nullptr;
    bool m_interrupted = false;

    QString m_connection_name;
    std::unique_ptr<QDBusConnection> m_bus;
    std::unique_ptr<PortalSignalReceiver> m_receiver;
    QString m_session_handle;
    unsigned m_token_counter = 0;
};

} // namespace brivane
