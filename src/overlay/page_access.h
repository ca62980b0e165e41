#pragma once
// Who may open the subtitle page. Any web page the streamer visits (or a widget inside the
// streaming program) can send requests to 127.0.0.1, so the page asks three things of a request:
// that it names this machine (a site whose own name resolves to 127.0.0.1 names itself), that a
// browser page behind it is the subtitle page itself (its Origin), and that it carries the
// installation's token, which only the address the window shows holds. Both Qt versions' request
// handlers ask `page_access`; nothing else decides.

#include <QByteArray>
#include <QString>

#include <optional>

class QHttpServerRequest;

namespace brivane {

// The query parameter that carries the token, e.g. "/?token=…".
inline constexpr const char* PAGE_TOKEN_PARAMETER = "token";

enum class PageAccess {
    allowed,
    foreign_host, // the request names another site
    foreign_origin, // sent by a page of another origin
    no_token, // the token is missing or not this installation's: an old or guessed address
};

// What the rule looks at in a request.
struct PageRequest {
    QString host; // from the Host header, without the port
    std::optional<QByteArray> origin; // the Origin header as sent, when there is one
    QString token; // the token parameter, empty when absent
};

struct PageAccessRule {
    QString token; // the installation's token
    int port = 0; // the port the page is served on
};

[[nodiscard]] PageAccess page_access(const PageRequest& request, const PageAccessRule& rule);

// The parts of `request` the rule looks at.
[[nodiscard]] PageRequest page_request(const QHttpServerRequest& request);

// A new token: 128 bits from the system's random source as 32 lower-case hex digits.
[[nodiscard]] QString make_page_token();

// Whether `token` can be a page token: 16 to 64 letters, digits, '-' or '_' (nothing that an
// address would have to escape).
[[nodiscard]] bool is_page_token(const QString& token);

} // namespace brivane
