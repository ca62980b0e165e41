#pragma once
// Follows the request heads on one connection of the subtitle page's server, byte by byte as they
// arrive, before the HTTP server reads them. No route of that server takes a body, and Qt 6.4 reads
// a whole body before any handler can refuse it, so a head that announces one (a Content-Length
// other than 0, or any Transfer-Encoding) is refused here, as are bytes that do not start like a
// request at all.
//
// Pure: no sockets, no clocks.

#include <QByteArray>
#include <QByteArrayView>

namespace brivane {

enum class HeadFault {
    none,
    not_http, // the bytes do not begin like an HTTP request
    has_body, // the head announces a body
};

class RequestHeadReader {
public:
    struct Progress {
        int heads_completed = 0; // heads that ended in these bytes
        HeadFault fault = HeadFault::none; // once set, the connection is done with
    };

    // Takes the connection's next bytes. After a fault, everything further is ignored.
    Progress add(QByteArrayView bytes);

private:
    QByteArray m_pending; // the head begun and not yet ended
    HeadFault m_fault = HeadFault::none;
};

// The fault of one whole head (request line and header lines, without the blank line).
[[nodiscard]] HeadFault head_fault(QByteArrayView head);

} // namespace brivane
