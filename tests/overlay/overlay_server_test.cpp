// The subtitle page server on a real loopback port: the page, the live lines, who may open them,
// and what hostile or careless clients get (an error or a closed connection) while the server goes
// on serving.

#include "overlay/overlay_server.h"

#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <memory>
#include <optional>
#include <vector>

namespace brivane {
namespace {

constexpr int WAIT_MS = 10000;
// Long enough for the connection deadlines (10 s) to pass on a loaded machine.
constexpr int DEADLINE_WAIT_MS = 60000;
const QByteArray TOKEN = "0123456789abcdef0123456789abcdef";

// Whether `answer` holds a whole response: its head and as many body bytes as it announced.
bool is_complete(const QByteArray& answer)
{
    // The head ends at the first blank line; until it arrives nothing can be judged, so the answer
    // counts as incomplete.
    const qsizetype head_end = answer.indexOf("\r\n\r\n");
    if (head_end < 0) {
        return false;
    }
    const QByteArray head = answer.left(head_end).toLower();
    // The head was lowercased so the field name matches in any case; the 15 used below is the
    // length of "content-length:".
    const qsizetype field = head.indexOf("content-length:");
    if (field < 0) {
        // With no Content-Length, the answer is whole once its head is in. This is how a 101
        // upgrade answer, which has no body, ends the wait at once.
        return true;
    }
    const qsizetype line_end = head.indexOf("\r\n", field);
    // The value runs from just past the field name to the end of its line. If the field is the
    // head's last line, there is no "\r\n" after it within `head`, so `mid` takes the rest. A
    // value that is not a number reads as 0 and makes the answer complete.
    const qsizetype length = head.mid(field + 15, line_end < 0 ? -1 : line_end - field - 15).trimmed().toLongLong();
    // The body is what follows the four bytes of the blank line. For example, a 100-byte answer
    // with head_end 40 has 56 body bytes, enough for a Content-Length of 56.
    return answer.size() - head_end - 4 >= length;
}

// Each test gets its own server, started fresh in SetUp and destroyed with the fixture.
class OverlayServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensure_core_application();
        m_server.set_page_token(QString::fromLatin1(TOKEN));
        QString error;
        // Port 0 lets the system pick a free port; the ASSERT stops the test if the server cannot
        // listen.
        ASSERT_TRUE(m_server.start(0, &error)) << error.toStdString();
        m_port = static_cast<quint16>(m_server.port());
    }

    // The Host field always names the server's real port; tests pass another `host` to see how the
    // server treats a name that is not its own.
    QByteArray host_line(const QByteArray& host = "127.0.0.1") const
    {
        return "Host: " + host + ":" + QByteArray::number(m_port) + "\r\n";
    }

    // One raw HTTP exchange; returns everything the server sent before it closed or went quiet.
    QByteArray exchange(const QByteArray& request, bool* closed = nullptr)
    {
        // The socket lives only for this call, so any connection it opened is closed when the call
        // returns.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        // A failed connection gives an empty answer, which each caller's status check treats as a
        // failure.
        if (!socket.waitForConnected(WAIT_MS)) {
            return {};
        }
        socket.write(request);
        QByteArray answer;
        (void)QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                // The wait ends when the answer is whole or the server has closed; a server that
                // goes quiet ends it only at WAIT_MS.
                return is_complete(answer) || socket.state() == QAbstractSocket::UnconnectedState;
            },
            WAIT_MS);
        // Bytes that came in after the last poll are still collected.
        answer += socket.readAll();
        if (closed != nullptr) {
            *closed = socket.state() == QAbstractSocket::UnconnectedState;
        }
        return answer;
    }

    QByteArray get(const QByteArray& path, const QByteArray& host = "127.0.0.1")
    {
        return exchange("GET " + path + " HTTP/1.1\r\n" + host_line(host) + "\r\n");
    }

    // The page as the window's address names it.
    QByteArray get_page() { return get("/?token=" + TOKEN); }

    // A page's live connection; collects the messages it receives.
    struct Page {
        std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
        std::vector<QJsonObject> messages;
        bool closed = false;
    };
    // The default path is the live connection with the right token.
    std::unique_ptr<Page> open_page(const QString& path = QStringLiteral("/live?token=") + QString::fromLatin1(TOKEN))
    {
        auto page = std::make_unique<Page>();
        // The lambdas keep a raw pointer to the Page, so the Page must never move. It is therefore
        // heap-held and handed out as a unique_ptr.
        Page* raw = page.get();
        QObject::connect(raw->socket.get(), &QWebSocket::textMessageReceived,
            [raw](const QString& text) { raw->messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object()); });
        QObject::connect(raw->socket.get(), &QWebSocket::disconnected, [raw] { raw->closed = true; });
        raw->socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(m_port).arg(path)));
        (void)QTest::qWaitFor([raw] { return !raw->messages.empty() || raw->closed; }, WAIT_MS);
        return page;
    }

    OverlayServer m_server;
    quint16 m_port = 0;
};

TEST_F(OverlayServerTest, ServesOneSelfContainedPage)
{
    // The extra query options must not stop the page from being served.
    const QByteArray answer = get("/?token=" + TOKEN + "&size=48&lines=2&hold=6&user=0");
    ASSERT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(200).toStdString();
    EXPECT_TRUE(answer.contains("text/html; charset=utf-8"));
    EXPECT_TRUE(answer.contains("Content-Security-Policy: default-src 'none'"));
    EXPECT_TRUE(answer.contains("background: transparent"));
    // Nothing is fetched from elsewhere: no remote fonts, scripts or style sheets.
    for (const char* outside : { "http://", "https://", "<link", "src=", "@import" }) {
        EXPECT_FALSE(answer.contains(outside)) << outside;
    }
}

TEST_F(OverlayServerTest, StrangeRequestsGetAnErrorOrAClose)
{
    struct Case {
        const char* name;
        QByteArray request;
    };
    // The port as text, for the Host fields built inside the case table.
    const QByteArray port = QByteArray::number(m_port);
    const Case cases[] = {
        { "unknown path", "GET /secret HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n" },
        { "a method other than GET",
            "POST /?token=" + TOKEN + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0\r\n\r\n" },
        { "a header of 1 MB",
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Big: " + QByteArray(1 << 20, 'a') + "\r\n\r\n" },
        { "no HTTP at all", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + QByteArray(500, '\0') },
    };
    for (const auto& c : cases) {
        bool closed = false;
        const QByteArray answer = exchange(c.request, &closed);
        // Either a 4xx or 5xx status or a closed connection passes; an empty answer on a
        // still-open socket fails.
        const bool error = answer.startsWith("HTTP/1.1 4") || answer.startsWith("HTTP/1.1 5");
        EXPECT_TRUE(error || closed) << c.name << ": " << answer.left(120).toStdString();
    }
    EXPECT_TRUE(get_page().startsWith("HTTP/1.1 200")) << "the server goes on serving";
}

TEST_F(OverlayServerTest, PagesReceiveTheLinesAsTheyChange)
{
    // The line has id 7 and done set to false; its fields travel to the page as the id, role, text
    // and done checked below.
    const SubtitleLine growing { 7, QStringLiteral("assistant"), QStringLiteral("ナイス"), false };
    // The open line is set before any page connects, so the server itself has to send it to the
    // page on arrival.
    m_server.set_open_line(growing);
    m_server.set_show_user(true);
    auto page = open_page();
    // A page that arrives mid-reply is told the setting and shown the growing line.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->messages.size() >= 2; }, WAIT_MS));
    EXPECT_EQ(page->messages[0].value(QStringLiteral("type")).toString(), QStringLiteral("hello"));
    EXPECT_TRUE(page->messages[0].value(QStringLiteral("show_user")).toBool());
    EXPECT_EQ(page->messages[1].value(QStringLiteral("text")).toString(), QStringLiteral("ナイス"));

    // The same id with done set to true delivers the finished text as a third message.
    m_server.publish({ 7, QStringLiteral("assistant"), QStringLiteral("ナイスジャンプ"), true });
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->messages.size() >= 3; }, WAIT_MS));
    const QJsonObject line = page->messages[2];
    EXPECT_EQ(line.value(QStringLiteral("type")).toString(), QStringLiteral("line"));
    EXPECT_EQ(line.value(QStringLiteral("id")).toInt(), 7);
    EXPECT_EQ(line.value(QStringLiteral("role")).toString(), QStringLiteral("assistant"));
    EXPECT_EQ(line.value(QStringLiteral("text")).toString(), QStringLiteral("ナイスジャンプ"));
    EXPECT_TRUE(line.value(QStringLiteral("done")).toBool());
    EXPECT_EQ(m_server.page_count(), 1);

    // A page that talks too much is dropped; the others keep their lines.
    auto chatty = open_page();
    // 8192 characters sent from the page side; the server answers by closing that one page.
    chatty->socket->sendTextMessage(QString(8192, QLatin1Char('x')));
    EXPECT_TRUE(QTest::qWaitFor([&] { return chatty->closed; }, WAIT_MS));
    m_server.publish({ 8, QStringLiteral("user"), QStringLiteral("見て"), true });
    // The fourth message on the first page shows it was not dropped along with the chatty one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->messages.size() >= 4; }, WAIT_MS));
}

TEST_F(OverlayServerTest, OneRuleDecidesWhoOpensThePageAndItsLines)
{
    // "page" is a 200 with the subtitle page, "notice" is a 403 with the changed-address notice,
    // and "refused" is a 403 without any HTML.
    enum class Answer { page, notice, refused };
    struct Case {
        const char* name;
        QByteArray host;
        std::optional<QByteArray> origin;
        QByteArray token;
        Answer page;
        bool live;
    };
    const QByteArray port = QByteArray::number(m_port);
    const Case cases[] = {
        { "the streaming program's browser source", "127.0.0.1", std::nullopt, TOKEN, Answer::page, true },
        { "the page itself, by name", "localhost", "http://localhost:" + port, TOKEN, Answer::page, true },
        { "the page itself, by address", "127.0.0.1", "http://127.0.0.1:" + port, TOKEN, Answer::page, true },
        { "another site that knows the token", "127.0.0.1", "https://evil.example", TOKEN, Answer::refused, false },
        { "another local page", "127.0.0.1", "http://127.0.0.1:1", TOKEN, Answer::refused, false },
        { "a page without an origin of its own", "127.0.0.1", "null", TOKEN, Answer::refused, false },
        { "a name that resolves here", "attacker.example", std::nullopt, TOKEN, Answer::refused, false },
        { "an address from before the token", "127.0.0.1", std::nullopt, "", Answer::notice, false },
        { "a guessed token", "127.0.0.1", std::nullopt, "00000000000000000000000000000000", Answer::notice, false },
        { "another site without the token", "127.0.0.1", "https://evil.example", "", Answer::refused, false },
    };
    for (const Case& c : cases) {
        // std::nullopt sends no Origin field at all, while "null" is sent as that literal text.
        const QByteArray origin = c.origin ? "Origin: " + *c.origin + "\r\n" : QByteArray();
        // An empty token sends no query at all, so the request reads as an address without a
        // token.
        const QByteArray query = c.token.isEmpty() ? QByteArray() : "?token=" + c.token;
        const QByteArray page = exchange("GET /" + query + " HTTP/1.1\r\n" + host_line(c.host) + origin + "\r\n");
        switch (c.page) {
        case Answer::page:
            EXPECT_TRUE(page.startsWith("HTTP/1.1 200") && page.contains("AI Brivane subtitles")) << c.name;
            break;
        case Answer::notice:
            EXPECT_TRUE(page.startsWith("HTTP/1.1 403")) << c.name;
            EXPECT_TRUE(page.contains("字幕ページのアドレスが変わりました")) << c.name;
            break;
        case Answer::refused:
            EXPECT_TRUE(page.startsWith("HTTP/1.1 403")) << c.name;
            EXPECT_FALSE(page.contains("<html")) << c.name;
            break;
        }
        // The same Host, Origin and token are tried on the upgrade to /live. A fixed key is enough
        // because only the status line is read.
        const QByteArray live = exchange("GET /live" + query + " HTTP/1.1\r\n" + host_line(c.host) + origin
            + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_EQ(live.startsWith("HTTP/1.1 101"), c.live) << c.name << ": " << live.left(60).toStdString();
        if (!c.live) {
            // A refused upgrade may be closed with no bytes at all, or may get a client-error
            // status.
            EXPECT_TRUE(live.isEmpty() || live.startsWith("HTTP/1.1 4")) << c.name;
        }
    }
    // Accepted upgrades were raw sockets closed when exchange returned, so the page count must
    // fall back to zero.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_server.page_count() == 0; }, WAIT_MS));
}

TEST_F(OverlayServerTest, ThePlayersWordsGoOnlyToPagesThatShowThem)
{
    const QString live = QStringLiteral("/live?token=") + QString::fromLatin1(TOKEN);
    auto shows = open_page(live + QStringLiteral("&user=1"));
    auto hides = open_page(live + QStringLiteral("&user=0"));
    // No user option is given, so this page follows the server setting; this fixture never turns
    // that setting on.
    auto follows_setting = open_page(live); // the setting is off
    m_server.publish({ 1, QStringLiteral("user"), QStringLiteral("やっほー"), true });
    m_server.publish({ 2, QStringLiteral("assistant"), QStringLiteral("おかえり"), true });
    const auto texts = [](const Page& page) {
        std::vector<QString> lines;
        for (const QJsonObject& message : page.messages) {
            if (message.value(QStringLiteral("type")) == QLatin1String("line")) {
                lines.push_back(message.value(QStringLiteral("text")).toString());
            }
        }
        return lines;
    };
    // Messages on one connection keep their order, so once the assistant line has arrived, any
    // user line sent before it is already in.
    for (Page* page : { shows.get(), hides.get(), follows_setting.get() }) {
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !texts(*page).empty() && texts(*page).back() == "おかえり"; }, WAIT_MS));
    }
    EXPECT_EQ(texts(*shows), (std::vector<QString> { QStringLiteral("やっほー"), QStringLiteral("おかえり") }));
    EXPECT_EQ(texts(*hides), std::vector<QString> { QStringLiteral("おかえり") });
    EXPECT_EQ(texts(*follows_setting), std::vector<QString> { QStringLiteral("おかえり") });
    // The first message is the hello. Defaulting toBool to true makes a missing show_user field
    // fail the check.
    EXPECT_FALSE(hides->messages.front().value(QStringLiteral("show_user")).toBool(true));

    // A new token closes the pages opened with the old one.
    m_server.set_page_token(QStringLiteral("fedcba9876543210fedcba9876543210"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shows->closed && hides->closed && follows_setting->closed; }, WAIT_MS));
    EXPECT_TRUE(open_page()->closed);
}

TEST_F(OverlayServerTest, TooManyPagesAreClosedAndServiceReturns)
{
    // A live connection on an unknown path is closed rather than kept.
    auto wrong_path = open_page(QStringLiteral("/other?token=") + QString::fromLatin1(TOKEN));
    EXPECT_TRUE(QTest::qWaitFor([&] { return wrong_path->closed; }, WAIT_MS));

    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < OverlayServer::MAX_PAGES; ++i) {
        pages.push_back(open_page());
        // Each accepted page receives at least its hello before the next one is opened.
        ASSERT_FALSE(pages.back()->messages.empty()) << "page " << i;
    }
    auto one_too_many = open_page();
    EXPECT_TRUE(QTest::qWaitFor([&] { return one_too_many->closed; }, WAIT_MS));
    EXPECT_EQ(m_server.page_count(), OverlayServer::MAX_PAGES);
    // Destroying the sockets closes them; the server must notice this and free every place.
    pages.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.page_count() == 0; }, WAIT_MS));
    auto page = open_page();
    EXPECT_FALSE(page->messages.empty());
}

// A client that pushes `head` and then chunks of `chunk` until the server closes the connection or
// `most` bytes are out. True when the server closed it.
bool closed_while_pushing(quint16 port, const QByteArray& head, const QByteArray& chunk, qint64 most)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(WAIT_MS)) {
        return false;
    }
    // The head counts toward `most` along with the chunks that follow.
    socket.write(head);
    qint64 pushed = head.size();
    return QTest::qWaitFor(
        [&] {
            (void)socket.readAll();
            if (socket.state() == QAbstractSocket::UnconnectedState) {
                return true;
            }
            // At most 1 MiB is kept waiting in the socket, so the test never holds the whole 256
            // MiB in memory.
            while (pushed < most && socket.bytesToWrite() < 1024 * 1024) {
                pushed += socket.write(chunk);
            }
            return false;
        },
        DEADLINE_WAIT_MS);
}

TEST_F(OverlayServerTest, BodiesAndEndlessRequestsCloseTheConnection)
{
    // Each chunk ends in a blank line, the pattern that once restarted the count.
    QByteArray chunk(16 * 1024 - 4, 'a');
    // Each chunk is 16380 'a' bytes plus four, 16384 bytes in all.
    chunk += "\r\n\r\n";
    const QByteArray page = "GET /?token=" + TOKEN + " HTTP/1.1\r\n" + host_line();
    struct Case {
        const char* name;
        QByteArray head;
        QByteArray chunk;
    };
    const Case cases[] = {
        { "a body of a size announced in the head", page + "Content-Length: 100000000\r\n\r\n", chunk },
        { "a body in chunks", page + "Transfer-Encoding: chunked\r\n\r\n", "4000\r\n" + chunk + "\r\n" },
        { "a body after heads that end in a bare line feed", "GET / HTTP/1.1\nContent-Length: 100000000\n\n", chunk },
        { "one request after another, each in bounds", {},
            "GET /nothing HTTP/1.1\r\n" + host_line() + "X-Pad: " + QByteArray(15 * 1024, 'p') + "\r\n\r\n" },
    };
    for (const Case& c : cases) {
        // Pushed without pause, so that only the count of bytes can end the connection.
        EXPECT_TRUE(closed_while_pushing(m_port, c.head, c.chunk, 256 * 1024 * 1024)) << c.name;
    }
    // Told why, when the head alone was sent.
    const QByteArray refused = exchange(page + "Content-Length: 5\r\n\r\n");
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 413")) << refused.toStdString();
    EXPECT_TRUE(get_page().startsWith("HTTP/1.1 200")) << "the server goes on serving";
}

TEST_F(OverlayServerTest, SilentSlowAndNonReadingConnectionsMakeWayForThePage)
{
    // A picture that a client which reads nothing cannot take whole.
    m_server.set_character({ QByteArray(1024, 'c'), QByteArray(8 * 1024 * 1024, 'o'), true });
    QTcpSocket never_reading;
    // A 4096-byte read buffer makes this socket stop taking data, so the server's writes back up.
    never_reading.setReadBufferSize(4096);
    never_reading.connectToHost(QHostAddress::LocalHost, m_port);
    ASSERT_TRUE(never_reading.waitForConnected(WAIT_MS));
    never_reading.write(
        "GET " + QByteArray(OverlayServer::CHARACTER_OPEN_PATH) + " HTTP/1.1\r\n" + host_line() + "\r\n");

    // A head that never ends, a line now and then.
    QTcpSocket trickling;
    trickling.connectToHost(QHostAddress::LocalHost, m_port);
    ASSERT_TRUE(trickling.waitForConnected(WAIT_MS));
    trickling.write("GET /?token=" + TOKEN + " HTTP/1.1\r\n" + host_line());
    QTimer drip;
    // A header line every 200 ms keeps bytes coming while the head never ends.
    QObject::connect(&drip, &QTimer::timeout, [&] { trickling.write("X-Drip: 1\r\n"); });
    drip.start(200);

    // More silent connections than there are places.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    // These 40 sockets connect and never send anything.
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, m_port);
    }
    // The server's count stops at MAX_CONNECTIONS even though more connections were attempted.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return m_server.connection_count() == OverlayServer::MAX_CONNECTIONS; }, WAIT_MS));

    // The page's request waits for a place and is served once the deadlines have freed some.
    QTcpSocket page;
    page.connectToHost(QHostAddress::LocalHost, m_port);
    // The write is queued until the connection is made, which happens only once the server frees a
    // place.
    page.write("GET /?token=" + TOKEN + " HTTP/1.1\r\n" + host_line() + "\r\n");
    QByteArray answer;
    // The longer deadline is used because this request can only be served after the server's
    // connection deadlines have run out.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            answer += page.readAll();
            return is_complete(answer) || page.state() == QAbstractSocket::UnconnectedState;
        },
        DEADLINE_WAIT_MS));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(60).toStdString();

    EXPECT_TRUE(
        QTest::qWaitFor([&] { return trickling.state() == QAbstractSocket::UnconnectedState; }, DEADLINE_WAIT_MS))
        << "a head that never ends";
    drip.stop();
    page.close();
    // The rest lose their places too, the one that does not read its picture among them.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_server.connection_count() == 0; }, DEADLINE_WAIT_MS))
        << m_server.connection_count() << " still open";
}

TEST_F(OverlayServerTest, APageThatStopsReadingIsDropped)
{
    QTcpSocket stalled;
    // A raw upgrade with a small read buffer: once the buffer fills, this page takes no more of
    // what the server sends.
    stalled.setReadBufferSize(4096);
    stalled.connectToHost(QHostAddress::LocalHost, m_port);
    ASSERT_TRUE(stalled.waitForConnected(WAIT_MS));
    stalled.write("GET /live?token=" + TOKEN + " HTTP/1.1\r\n" + host_line()
        + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n\r\n");
    // The upgrade counts as a page even though this socket never reads the answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.page_count() == 1; }, WAIT_MS));
    // A page that reads everything, and keeps nothing but a count.
    QWebSocket reading;
    int received = 0;
    bool reading_closed = false;
    QObject::connect(&reading, &QWebSocket::textMessageReceived, [&] { ++received; });
    QObject::connect(&reading, &QWebSocket::disconnected, [&] { reading_closed = true; });
    reading.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live?token=%2").arg(m_port).arg(QString::fromLatin1(TOKEN))));
    // The first message, the hello, shows the reading page is connected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return received > 0; }, WAIT_MS));

    // Lines keep coming while the stalled page takes none of them.
    const QString text(SubtitleFeed::MAX_LINE_CHARACTERS, QChar(0x3042));
    std::int64_t id = 0;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Twenty lines go out on each poll, each with a new id and never marked done.
            for (int i = 0; i < 20; ++i) {
                m_server.publish({ ++id, QStringLiteral("assistant"), text, false });
            }
            // The wait stops as soon as either page is dropped; the checks below tell which one it
            // was.
            return m_server.page_count() < 2 || reading_closed;
        },
        DEADLINE_WAIT_MS))
        << "the stalled page was never dropped";
    EXPECT_EQ(m_server.page_count(), 1);
    EXPECT_FALSE(reading_closed) << "a page that reads keeps its place";
}

TEST_F(OverlayServerTest, APortInUseIsReportedWithTheReason)
{
    OverlayServer second;
    QString error;
    // The port is already held by the fixture's server, so this start fails with a reason and
    // leaves nothing listening.
    EXPECT_FALSE(second.start(m_port, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(second.is_listening());

    m_server.stop();
    EXPECT_FALSE(m_server.is_listening());
    // A second stop on a stopped server is called on purpose and must cause no failure.
    m_server.stop(); // twice is fine
}

} // namespace
} // namespace brivane
