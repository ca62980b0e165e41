// The request heads on one connection, as they arrive in pieces: where each ends, and which are
// refused before the HTTP server reads them (a body announced, bytes that are not HTTP).

#include "overlay/request_head_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivane {
namespace {

TEST(RequestHeadReaderTest, FindsEachHeadAndRefusesBodiesWhereverTheBytesAreSplit)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        int heads;
        HeadFault fault;
    };
    const QByteArray get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const Case cases[] = {
        { "one head", get + "\r\n", 1, HeadFault::none },
        { "two heads back to back", get + "\r\n" + get + "\r\n", 2, HeadFault::none },
        { "blank lines between them", get + "\r\n\r\n\r\n" + get + "\r\n", 2, HeadFault::none },
        { "bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 1, HeadFault::none },
        { "a head not yet ended", get + "X-More: 1\r\n", 0, HeadFault::none },
        { "an empty body", get + "Content-Length: 0\r\n\r\n", 1, HeadFault::none },
        { "an empty body, in zeros", get + "content-length: 000\r\n\r\n", 1, HeadFault::none },
        { "a body", get + "Content-Length: 5\r\n\r\nhello", 0, HeadFault::has_body },
        { "a body, the name in capitals and spaced", get + "CONTENT-LENGTH :  9\r\n\r\n", 0, HeadFault::has_body },
        { "a length that is no number", get + "Content-Length: 0x10\r\n\r\n", 0, HeadFault::has_body },
        { "a length left empty", get + "Content-Length:\r\n\r\n", 0, HeadFault::has_body },
        { "a body in chunks", get + "Transfer-Encoding: chunked\r\n\r\n", 0, HeadFault::has_body },
        { "a body after bare line feeds", "GET / HTTP/1.1\nContent-Length: 9\n\n", 0, HeadFault::has_body },
        { "a body in the second head", get + "\r\n" + get + "Content-Length: 1\r\n\r\nx", 1, HeadFault::has_body },
        { "a TLS greeting", QByteArray("\x16\x03\x01\x02\x00\x01", 6), 0, HeadFault::not_http },
        { "a method in lower case", "get / HTTP/1.1\r\n\r\n", 0, HeadFault::not_http },
        { "a method too long to be one", "ABCDEFGHIJKLMNOP", 0, HeadFault::not_http },
        { "a request line that starts blank", " / HTTP/1.1\r\n\r\n", 0, HeadFault::not_http },
    };
    for (const Case& c : cases) {
        // Whole, then one byte at a time: the answer must not depend on how the bytes arrive.
        for (const qsizetype piece : { c.bytes.size(), qsizetype { 1 } }) {
            RequestHeadReader reader;
            int heads = 0;
            HeadFault fault = HeadFault::none;
            for (qsizetype at = 0; at < c.bytes.size(); at += piece) {
                const RequestHeadReader::Progress progress
                    = reader.add(QByteArrayView(c.bytes).sliced(at).first(std::min(piece, c.bytes.size() - at)));
                heads += progress.heads_completed;
                fault = progress.fault;
            }
            EXPECT_EQ(heads, c.heads) << c.name << " in pieces of " << piece;
            EXPECT_EQ(fault, c.fault) << c.name << " in pieces of " << piece;
        }
    }
}

} // namespace
} // namespace brivane
