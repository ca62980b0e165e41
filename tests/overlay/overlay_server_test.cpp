// The subtitle page server on a real loopback port: the page, the live lines, and what hostile or
// careless clients get (an error or a closed connection) while the server goes on serving.

#include "overlay/overlay_server.h"

#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <memory>
#include <vector>

namespace brivane {
namespace {

constexpr int WAIT_MS = 10000;

// Whether `answer` holds a whole response: its head and as many body bytes as it announced.
bool is_complete(const QByteArray& answer)
{
    const qsizetype head_end = answer.indexOf("\r\n\r\n");
    if (head_end < 0) {
        return false;
    }
    const QByteArray head = answer.left(head_end).toLower();
    const qsizetype field = head.indexOf("content-length:");
    if (field < 0) {
        return true;
    }
    const qsizetype line_end = head.indexOf("\r\n", field);
    const qsizetype length = head.mid(field + 15, line_end < 0 ? -1 : line_end - field - 15).trimmed().toLongLong();
    return answer.size() - head_end - 4 >= length;
}

class OverlayServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensure_core_application();
        QString error;
        ASSERT_TRUE(m_server.start(0, &error)) << error.toStdString();
        m_port = static_cast<quint16>(m_server.port());
    }

    // One raw HTTP exchange; returns everything the server sent before it closed or went quiet.
    QByteArray exchange(const QByteArray& request, bool* closed = nullptr)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (!socket.waitForConnected(WAIT_MS)) {
            return {};
        }
        socket.write(request);
        QByteArray answer;
        (void)QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return is_complete(answer) || socket.state() == QAbstractSocket::UnconnectedState;
            },
            WAIT_MS);
        answer += socket.readAll();
        if (closed != nullptr) {
            *closed = socket.state() == QAbstractSocket::UnconnectedState;
        }
        return answer;
    }

    QByteArray get(const QByteArray& path, const QByteArray& host = "127.0.0.1")
    {
        return exchange("GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + QByteArray::number(m_port) + "\r\n\r\n");
    }

    // A page's live connection; collects the messages it receives.
    struct Page {
        std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
        std::vector<QJsonObject> messages;
        bool closed = false;
    };
    std::unique_ptr<Page> open_page(const QString& path = QStringLiteral("/live"))
    {
        auto page = std::make_unique<Page>();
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
    const QByteArray answer = get("/?size=48&lines=2&hold=6&user=0");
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
    const QByteArray port = QByteArray::number(m_port);
    const Case cases[] = {
        { "unknown path", "GET /secret HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n" },
        { "another site's name", "GET / HTTP/1.1\r\nHost: attacker.example:" + port + "\r\n\r\n" },
        { "a method other than GET", "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0\r\n\r\n" },
        { "a header of 1 MB",
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Big: " + QByteArray(1 << 20, 'a') + "\r\n\r\n" },
        { "no HTTP at all", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + QByteArray(500, '\0') },
    };
    for (const auto& c : cases) {
        bool closed = false;
        const QByteArray answer = exchange(c.request, &closed);
        const bool error = answer.startsWith("HTTP/1.1 4") || answer.startsWith("HTTP/1.1 5");
        EXPECT_TRUE(error || closed) << c.name << ": " << answer.left(120).toStdString();
    }
    EXPECT_TRUE(get("/").startsWith("HTTP/1.1 200")) << "the server goes on serving";
}

TEST_F(OverlayServerTest, PagesReceiveTheLinesAsTheyChange)
{
    const SubtitleLine growing { 7, QStringLiteral("assistant"), QStringLiteral("ナイス"), false };
    m_server.set_open_line(growing);
    m_server.set_show_user(true);
    auto page = open_page();
    // A page that arrives mid-reply is told the setting and shown the growing line.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->messages.size() >= 2; }, WAIT_MS));
    EXPECT_EQ(page->messages[0].value(QStringLiteral("type")).toString(), QStringLiteral("hello"));
    EXPECT_TRUE(page->messages[0].value(QStringLiteral("show_user")).toBool());
    EXPECT_EQ(page->messages[1].value(QStringLiteral("text")).toString(), QStringLiteral("ナイス"));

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
    chatty->socket->sendTextMessage(QString(8192, QLatin1Char('x')));
    EXPECT_TRUE(QTest::qWaitFor([&] { return chatty->closed; }, WAIT_MS));
    m_server.publish({ 8, QStringLiteral("user"), QStringLiteral("見て"), true });
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->messages.size() >= 4; }, WAIT_MS));
}

TEST_F(OverlayServerTest, TooManyPagesOrConnectionsAreClosedAndServiceReturns)
{
    auto wrong_path = open_page(QStringLiteral("/other"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return wrong_path->closed; }, WAIT_MS));

    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < OverlayServer::MAX_PAGES; ++i) {
        pages.push_back(open_page());
        ASSERT_FALSE(pages.back()->messages.empty()) << "page " << i;
    }
    auto one_too_many = open_page();
    EXPECT_TRUE(QTest::qWaitFor([&] { return one_too_many->closed; }, WAIT_MS));
    EXPECT_EQ(m_server.page_count(), OverlayServer::MAX_PAGES);
    pages.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.page_count() == 0; }, WAIT_MS));

    // A flood of idle connections: those beyond the limit are closed at once.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < OverlayServer::MAX_CONNECTIONS + 8; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost(QHostAddress::LocalHost, m_port);
    }
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            int closed = 0;
            for (const auto& socket : flood) {
                closed += socket->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
            }
            return closed >= 8;
        },
        WAIT_MS));
    flood.clear();
    // Once they are gone, the page and its lines are back.
    EXPECT_TRUE(QTest::qWaitFor([&] { return get("/").startsWith("HTTP/1.1 200"); }, WAIT_MS));
    auto page = open_page();
    EXPECT_FALSE(page->messages.empty());
}

TEST_F(OverlayServerTest, APortInUseIsReportedWithTheReason)
{
    OverlayServer second;
    QString error;
    EXPECT_FALSE(second.start(m_port, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(second.is_listening());

    m_server.stop();
    EXPECT_FALSE(m_server.is_listening());
    m_server.stop(); // twice is fine
}

} // namespace
} // namespace brivane
