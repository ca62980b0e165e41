#include "overlay/request_head_reader.h"

#include <algorithm>

namespace brivane {

namespace {

// Whether the bytes that begin a head begin like HTTP ("GET /", "POST /", ...); anything else is
// not for this server and would only sit in its buffers. Judged on as much as has arrived.
bool looks_like_request_start(QByteArrayView bytes)
{
    constexpr qsizetype LONGEST_METHOD = 10;
    const qsizetype blank = bytes.indexOf(' ');
    const qsizetype method_end = blank < 0 ? bytes.size() : blank;
    if ((blank == 0) || method_end > LONGEST_METHOD) {
        return false;
    }
    return std::all_of(bytes.begin(), bytes.begin() + method_end, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Where the blank line that ends a head begins (the line end before it included), or -1. Lines
// may end in CR LF or, as Qt's parser also accepts, in a bare LF.
qsizetype head_end(QByteArrayView bytes, qsizetype from)
{
    for (qsizetype at = bytes.indexOf('\n', from); at >= 0; at = bytes.indexOf('\n', at + 1)) {
        const qsizetype next = at + 1;
        if (next < bytes.size() && bytes[next] == '\n') {
            return at;
        }
        if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') {
            return at;
        }
    }
    return -1;
}

// How many bytes the blank line at `end` (from head_end) takes, its line end before it included.
qsizetype blank_line_size(QByteArrayView bytes, qsizetype end)
{
    return bytes[end + 1] == '\n' ? 2 : 3;
}

} // namespace

HeadFault head_fault(QByteArrayView head)
{
    qsizetype line_start = head.indexOf('\n');
    while (line_start >= 0 && line_start < head.size()) {
        ++line_start;
        qsizetype line_end = head.indexOf('\n', line_start);
        if (line_end < 0) {
            line_end = head.size();
        }
        const QByteArrayView line = head.sliced(line_start, line_end - line_start);
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            const QByteArray name = line.first(colon).trimmed().toByteArray().toLower();
            const QByteArrayView value = line.sliced(colon + 1).trimmed();
            if (name == "transfer-encoding") {
                return HeadFault::has_body;
            }
            if (name == "content-length"
                && (value.isEmpty() || !std::all_of(value.begin(), value.end(), [](char c) { return c == '0'; }))) {
                return HeadFault::has_body;
            }
        }
        line_start = line_end;
    }
    return HeadFault::none;
}

RequestHeadReader::Progress RequestHeadReader::add(QByteArrayView bytes)
{
    Progress progress;
    if (m_fault != HeadFault::none) {
        progress.fault = m_fault;
        return progress;
    }
    // Only the new bytes and the two before them can hold the end of the head.
    qsizetype scan_from = std::max<qsizetype>(0, m_pending.size() - 2);
    m_pending.append(bytes.data(), bytes.size());
    while (!m_pending.isEmpty()) {
        // Blank lines between requests are allowed, as Qt's parser allows them.
        const qsizetype first = std::find_if(m_pending.cbegin(), m_pending.cend(), [](char c) {
            return c != '\r' && c != '\n';
        }) - m_pending.cbegin();
        if (first > 0) {
            m_pending.remove(0, first);
            scan_from = 0;
            continue;
        }
        if (!looks_like_request_start(m_pending)) {
            m_fault = HeadFault::not_http;
            break;
        }
        const qsizetype end = head_end(m_pending, scan_from);
        if (end < 0) {
            break;
        }
        m_fault = head_fault(QByteArrayView(m_pending).first(end));
        if (m_fault != HeadFault::none) {
            break;
        }
        ++progress.heads_completed;
        m_pending.remove(0, end + blank_line_size(m_pending, end));
        scan_from = 0;
    }
    progress.fault = m_fault;
    return progress;
}

} // namespace brivane
