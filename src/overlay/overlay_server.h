#pragma once
// The local web page for a streaming program's browser source: one self-contained page at "/"
// and a WebSocket at "/live" on the same port that pushes subtitle lines as they change. Bound to
// 127.0.0.1 only, and open only to requests that carry the installation's token (page_access.h).
// Whatever a client sends (a huge header, a body, an unknown path, a flood of connections, silence)
// costs it an error or a closed connection; the session never notices.
//
// Lives on the GUI thread; `publish` is called there with the feed's lines.

#include "overlay/character_images.h"
#include "overlay/page_access.h"
#include "overlay/subtitle_feed.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QHttpServer;
class QHttpServerRequest;
class QHttpServerResponse;
class QWebSocket;

namespace brivane {

class LimitedTcpServer;

class OverlayServer : public QObject {
    Q_OBJECT

public:
    static constexpr const char* PAGE_PATH = "/";
    static constexpr const char* LIVE_PATH = "/live";
    static constexpr const char* CHARACTER_CLOSED_PATH = "/character/closed.png";
    static constexpr const char* CHARACTER_OPEN_PATH = "/character/open.png";
    // Open TCP connections, pages included; the next one waits until a place frees.
    static constexpr int MAX_CONNECTIONS = 32;
    // Pages receiving lines at the same time; more are closed with a policy error.
    static constexpr int MAX_PAGES = 8;
    // A page that leaves this much of what it was sent unread is dropped (it reconnects when it
    // reads again); the program never holds a stream's worth of lines for it.
    static constexpr qint64 MAX_UNSENT_PAGE_BYTES = qint64 { 1024 } * 1024;

    explicit OverlayServer(QObject* parent = nullptr);
    ~OverlayServer() override;

    OverlayServer(const OverlayServer&) = delete;
    OverlayServer& operator=(const OverlayServer&) = delete;

    // Listens on 127.0.0.1:`port` (a running server is stopped first). False when the port cannot
    // be had; `error` then holds the system's reason.
    bool start(int port, QString* error = nullptr);
    // Closes every connection and the port. Safe to call more than once.
    void stop();

    [[nodiscard]] bool is_listening() const;
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] int page_count() const;
    // Open TCP connections, pages included.
    [[nodiscard]] int connection_count() const;

    // The installation's token that "/" and "/live" require. A new token closes every page, which
    // was opened with the old one.
    void set_page_token(const QString& token);
    // Whether pages without a "user" parameter are sent the player's words.
    void set_show_user(bool show_user);
    // Sends the line to every connected page that shows lines of its role.
    void publish(const SubtitleLine& line);
    // The line a newly connected page receives first (the reply still growing), or none.
    void set_open_line(std::optional<SubtitleLine> line);
    // The character's pictures, served at CHARACTER_CLOSED_PATH and CHARACTER_OPEN_PATH.
    void set_character(CharacterImages images);
    // Tells every page whether the character's mouth is open.
    void publish_mouth(bool open);

    // The page's text (the built-in resource).
    [[nodiscard]] static QByteArray page_bytes();

    // The page shown at an address without this installation's token.
    [[nodiscard]] static QByteArray old_address_page_bytes();

private:
    struct Page {
        QWebSocket* socket = nullptr; // owned here, deleted when it disconnects
        std::optional<bool> shows_user; // the page's "user" parameter, when it has one
    };

    [[nodiscard]] PageAccess _access(const QHttpServerRequest& request) const;
    [[nodiscard]] bool _may_open_live(const QHttpServerRequest& request) const;
    [[nodiscard]] QHttpServerResponse _page_response(const QHttpServerRequest& request) const;
    [[nodiscard]] bool _shows_user(const Page& page) const;
    void _accept_pages();
    void _send(const Page& page, const QString& message);
    void _send_hello(const Page& page);
    void _close_pages();

    std::unique_ptr<QHttpServer> m_http;
    LimitedTcpServer* m_tcp = nullptr; // owned by m_http once bound
    std::vector<Page> m_pages;
    int m_port = 0;
    QString m_token;
    bool m_show_user = false;
    std::optional<SubtitleLine> m_open_line;
    // Shared with the HTTP handlers, which may run after a change.
    std::shared_ptr<const CharacterImages> m_character = std::make_shared<CharacterImages>();
    bool m_mouth_open = false;
};

} // namespace brivane
