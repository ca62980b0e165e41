// The live subtitles in a real browser: the built program runs a GPT session against the fake
// Realtime service with the subtitle page switched on, and headless Chromium, driven over its
// DevTools protocol, shows the page as a streaming program's browser source would. The page's
// own text is read back: how soon a reply's words appear after their delta left the service, that
// a line fades after its hold time, and that a reply the player cut off ends where it was cut.
// Also who else gets in: a page of another site, an old address, a flood of request bytes and of
// idle connections.

#include "e2e_support.h"

#include "support/fake_realtime_server.h"
#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace brivane::e2e {
namespace {

using test::FakeRealtimeServer;

constexpr double WAIT_SECONDS = 60.0; // a sanitizer build and a browser on a loaded machine
const char* const API_KEY = "sk-e2e-subtitles-0123456789abcdef";
const char* const CHROMIUM = "/usr/bin/chromium";
constexpr int HOLD_SECONDS = 2;
const std::string PAGE_TOKEN = "e2e0123456789abcdef0123456789ab";

// Runs the event loop until `predicate` holds or `seconds` pass.
template <typename Predicate> bool pump_until(Predicate predicate, double seconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < static_cast<qint64>(seconds * 1000)) {
        if (predicate()) {
            return true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return predicate();
}

int free_port()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// One plain HTTP GET on loopback, answered body only.
QByteArray http_get(int port, const QByteArray& path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!socket.waitForConnected(5000)) {
        return {};
    }
    socket.write(
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    pump_until(
        [&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        10.0);
    answer += socket.readAll();
    const qsizetype body = answer.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : answer.mid(body + 4);
}

// Headless Chromium with a fresh profile, and a small client of its DevTools protocol bound to
// one page.
class Browser {
public:
    ~Browser()
    {
        m_page.close();
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    bool start()
    {
        m_process.setProgram(QString::fromLatin1(CHROMIUM));
        m_process.setArguments({ QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
            QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"), QStringLiteral("--user-data-dir=") + m_profile.path(),
            QStringLiteral("--remote-debugging-port=0"), QStringLiteral("--window-size=1280,720"),
            QStringLiteral("about:blank") });
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_profile.filePath(QStringLiteral("chromium.log")));
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            return false;
        }
        // Chromium names the port it chose in its profile folder.
        int port = 0;
        pump_until(
            [&] {
                QFile file(m_profile.filePath(QStringLiteral("DevToolsActivePort")));
                if (file.open(QIODevice::ReadOnly)) {
                    port = file.readLine().trimmed().toInt();
                }
                return port > 0;
            },
            WAIT_SECONDS);
        if (port == 0) {
            return false;
        }
        const Json targets = Json::parse(http_get(port, "/json/list").toStdString(), nullptr, false);
        std::string page_url;
        for (const Json& target : targets.is_array() ? targets : Json::array()) {
            if (target.value("type", "") == "page") {
                page_url = target.value("webSocketDebuggerUrl", "");
                break;
            }
        }
        if (page_url.empty()) {
            return false;
        }
        QObject::connect(&m_page, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const Json message = Json::parse(text.toStdString(), nullptr, false);
            if (message.is_object() && message.contains("id")) {
                m_replies[message["id"].get<int>()] = message;
            }
        });
        m_page.open(QUrl(QString::fromStdString(page_url)));
        return pump_until([&] { return m_page.state() == QAbstractSocket::ConnectedState; }, WAIT_SECONDS);
    }

    // One protocol command; its result, or null when none came.
    Json call(const std::string& method, const Json& params = Json::object())
    {
        const int id = ++m_next_id;
        m_page.sendTextMessage(
            QString::fromStdString(Json { { "id", id }, { "method", method }, { "params", params } }.dump()));
        pump_until([&] { return m_replies.count(id) > 0; }, WAIT_SECONDS);
        const auto reply = m_replies.find(id);
        return reply == m_replies.end() ? Json() : reply->second.value("result", Json());
    }

    // The value of a script run in the page.
    Json evaluate(const std::string& expression)
    {
        const Json result = call("Runtime.evaluate", { { "expression", expression }, { "returnByValue", true } });
        return result.is_object() && result.contains("result") ? result["result"].value("value", Json()) : Json();
    }

private:
    QTemporaryDir m_profile;
    QProcess m_process;
    QWebSocket m_page;
    int m_next_id = 0;
    std::map<int, Json> m_replies;
};

// Every change of the page's text with the browser's clock (ms since the epoch), kept in the page.
const char* const TEXT_RECORDER = R"JS(
window.__changes = [];
new MutationObserver(function () {
  window.__changes.push([Date.now(), document.getElementById("lines").innerText]);
}).observe(document.getElementById("lines"), { childList: true, subtree: true, characterData: true });
true
)JS";

struct TextChange {
    qint64 at_ms = 0;
    std::string text;
};

// The page's picture over a stand-in for a game (sky, hills, a platform and a player-coloured
// block), as a stream would show it.
QImage over_a_game(const QImage& page_image)
{
    QImage game(page_image.size(), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&game);
    QLinearGradient sky(0, 0, 0, game.height());
    sky.setColorAt(0.0, QColor(70, 150, 235));
    sky.setColorAt(1.0, QColor(250, 245, 225));
    painter.fillRect(game.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(70, 160, 80));
    painter.drawEllipse(QPointF(game.width() * 0.25, game.height() * 1.05), game.width() * 0.45, game.height() * 0.45);
    painter.setBrush(QColor(50, 130, 60));
    painter.drawEllipse(QPointF(game.width() * 0.8, game.height() * 1.1), game.width() * 0.4, game.height() * 0.5);
    painter.setBrush(QColor(150, 95, 50));
    painter.drawRect(QRectF(game.width() * 0.45, game.height() * 0.55, game.width() * 0.2, game.height() * 0.04));
    painter.setBrush(QColor(235, 60, 60));
    painter.drawRect(QRectF(game.width() * 0.52, game.height() * 0.47, game.width() * 0.03, game.height() * 0.08));
    painter.setBrush(QColor(255, 255, 255, 230));
    painter.drawEllipse(QPointF(game.width() * 0.2, game.height() * 0.18), 90, 32);
    painter.drawEllipse(QPointF(game.width() * 0.7, game.height() * 0.12), 120, 38);
    painter.drawImage(0, 0, page_image);
    painter.end();
    return game;
}

class SubtitlePageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = missing_test_environment(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        if (!QFile::exists(QString::fromLatin1(CHROMIUM))) {
            GTEST_SKIP() << "needs Debian's chromium (scripts/install-deps.sh installs it)";
        }
        test::ensure_core_application();
        ASSERT_TRUE(m_server.start());
        m_run.use_gpt_service(m_server.base_url(), QString::fromLatin1(API_KEY));
    }

    std::vector<TextChange> changes()
    {
        std::vector<TextChange> list;
        const Json recorded = m_browser.evaluate("window.__changes");
        for (const Json& change : recorded.is_array() ? recorded : Json::array()) {
            list.push_back({ change[0].get<qint64>(), change[1].get<std::string>() });
        }
        return list;
    }

    // When the page first showed `text`, or 0.
    qint64 shown_at(const std::string& text)
    {
        for (const TextChange& change : changes()) {
            if (change.text.find(text) != std::string::npos) {
                return change.at_ms;
            }
        }
        return 0;
    }

    bool send_delta(const std::string& item, const std::string& text)
    {
        return m_server.send_event(
            { { "type", "response.output_audio_transcript.delta" }, { "item_id", item }, { "delta", text } });
    }

    // The program runs a GPT session that speaks only when the test says so, with the subtitle
    // page on `port`.
    void start_session_with_page(int port)
    {
        m_run.write_file("config.json",
            Json { { "ai", { { "proactive_enabled", false } } }, { "capture", { { "enabled", false } } },
                { "budget", { { "enabled", false } } } }
                .dump(2));
        m_run.write_file("overlay.json",
            Json { { "enabled", true }, { "port", port }, { "show_user", false }, { "token", PAGE_TOKEN } }.dump(2));
        ASSERT_TRUE(m_run.start({ QStringLiteral("--start"), QStringLiteral("gpt") }));
        ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();
        ASSERT_TRUE(m_run.wait_for_log_line("Session ready", WAIT_SECONDS)) << m_run.standard_error();
    }

    bool begin_reply(const std::string& id)
    {
        return m_server.send_event({ { "type", "response.created" }, { "response", { { "id", id } } } });
    }

    FakeRealtimeServer m_server;
    Display m_display;
    ProgramRun m_run;
    Browser m_browser;
};

TEST_F(SubtitlePageTest, ARepliesWordsAppearAtOnceFadeAfterTheHoldAndEndWhereTheyWereCut)
{
    const int port = free_port();
    ASSERT_GT(port, 0);
    start_session_with_page(port);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(
        m_run.wait_for_log_line("Subtitle page at http://127.0.0.1:" + std::to_string(port) + "/", WAIT_SECONDS));

    ASSERT_TRUE(m_browser.start()) << "Chromium did not come up";
    const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + PAGE_TOKEN
        + "&size=48&lines=2&hold=" + std::to_string(HOLD_SECONDS) + "&user=0";
    m_browser.call("Page.enable");
    m_browser.call("Page.navigate", { { "url", page } });
    ASSERT_TRUE(pump_until([&] { return m_browser.evaluate("document.readyState") == "complete"; }, WAIT_SECONDS));
    ASSERT_EQ(m_browser.evaluate(TEXT_RECORDER), true);

    // A first reply shows that the page is connected.
    ASSERT_TRUE(begin_reply("resp_warm"));
    ASSERT_TRUE(send_delta("item_warm", "準備OK"));
    ASSERT_TRUE(pump_until([&] { return shown_at("準備OK") != 0; }, WAIT_SECONDS)) << "the page never connected";

    // Each delta's words, timed from the moment the service sent them.
    ASSERT_TRUE(begin_reply("resp_1"));
    std::vector<qint64> delays_ms;
    const char* const words[] = { "ナイス", "ジャンプ", "だね", "！次は", "右の敵" };
    std::string so_far;
    for (const char* word : words) {
        so_far += word;
        const qint64 sent_ms = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(send_delta("item_1", word));
        ASSERT_TRUE(pump_until([&] { return shown_at(so_far) != 0; }, WAIT_SECONDS)) << so_far;
        delays_ms.push_back(shown_at(so_far) - sent_ms);
    }
    std::vector<qint64> sorted = delays_ms;
    std::sort(sorted.begin(), sorted.end());
    const qint64 median_ms = sorted[sorted.size() / 2];
    std::string figures;
    for (const qint64 delay : delays_ms) {
        figures += std::to_string(delay) + " ";
    }
    std::printf("subtitle delay from delta to page (ms): %s(median %lld)\n", figures.c_str(),
        static_cast<long long>(median_ms));
    // A figure for docs/benchmarks.md, judged there: a time asserted here would fail on a busy machine.
    RecordProperty("subtitle_delay_median_ms", static_cast<int>(median_ms));

    // The final transcript settles the line; a hold after it, the line fades and leaves the page.
    const qint64 done_sent_ms = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(m_server.send_event(
        { { "type", "response.output_audio_transcript.done" }, { "item_id", "item_1" }, { "transcript", so_far } }));
    ASSERT_TRUE(pump_until(
        [&] {
            const auto list = changes();
            return !list.empty() && list.back().text.find(so_far) == std::string::npos;
        },
        WAIT_SECONDS));
    qint64 gone_ms = 0;
    for (const TextChange& change : changes()) {
        if (change.at_ms >= done_sent_ms && change.text.find(so_far) == std::string::npos) {
            gone_ms = change.at_ms;
            break;
        }
    }
    std::printf("line left the page %lld ms after its final text was sent (hold %d s, then a 0.5 s fade)\n",
        static_cast<long long>(gone_ms - done_sent_ms), HOLD_SECONDS);
    EXPECT_GE(gone_ms - done_sent_ms, HOLD_SECONDS * 1000) << "faded early";
    EXPECT_LE(gone_ms - done_sent_ms, HOLD_SECONDS * 1000 + 5000) << "stayed too long";

    // The player speaks over a reply: its line ends there, and what the service still sends of
    // it never reaches the page.
    ASSERT_TRUE(begin_reply("resp_2"));
    ASSERT_TRUE(send_delta("item_2", "それは"));
    ASSERT_TRUE(pump_until([&] { return shown_at("それは") != 0; }, WAIT_SECONDS));
    ASSERT_TRUE(m_server.send_event({ { "type", "input_audio_buffer.speech_started" }, { "item_id", "item_u" } }));
    ASSERT_TRUE(m_run.wait_for_log_line("User speech detected", WAIT_SECONDS));
    ASSERT_TRUE(send_delta("item_2", "ちがうと思う"));
    ASSERT_TRUE(m_server.send_event({ { "type", "response.output_audio_transcript.done" }, { "item_id", "item_2" },
        { "transcript", "それはちがうと思う" } }));
    ASSERT_TRUE(begin_reply("resp_3"));
    ASSERT_TRUE(send_delta("item_3", "了解"));
    ASSERT_TRUE(pump_until([&] { return shown_at("了解") != 0; }, WAIT_SECONDS));
    EXPECT_EQ(shown_at("ちがう"), 0) << "the cut reply went on growing";

    // A picture of the page over a game for the documentation, when asked for.
    if (const char* path = std::getenv("BRIVANE_SUBTITLE_SCREENSHOT"); path != nullptr && path[0] != '\0') {
        ASSERT_TRUE(begin_reply("resp_4"));
        ASSERT_TRUE(send_delta("item_4", "今のジャンプ、完璧だったね！"));
        ASSERT_TRUE(pump_until([&] { return shown_at("完璧") != 0; }, WAIT_SECONDS));
        // The oldest line makes way for it; the picture is taken once it has faded out.
        ASSERT_TRUE(pump_until(
            [&] {
                const auto list = changes();
                return !list.empty() && list.back().text.find("それは") == std::string::npos;
            },
            WAIT_SECONDS));
        m_browser.call("Emulation.setDefaultBackgroundColorOverride",
            { { "color", { { "r", 0 }, { "g", 0 }, { "b", 0 }, { "a", 0 } } } });
        const Json shot = m_browser.call("Page.captureScreenshot", { { "format", "png" } });
        ASSERT_TRUE(shot.is_object() && shot.contains("data"));
        QImage page_image = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(shot["data"])), "PNG");
        ASSERT_FALSE(page_image.isNull());
        const QImage game = over_a_game(page_image);
        EXPECT_TRUE(game.save(QString::fromLocal8Bit(path), "PNG")) << path;
    }

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
}

// Every change of the character's mouth (true: open) with the browser's clock, kept in the page.
const char* const MOUTH_RECORDER = R"JS(
window.__mouth = [];
new MutationObserver(function () {
  window.__mouth.push([Date.now(), document.getElementById("character").classList.contains("open")]);
}).observe(document.getElementById("character"), { attributes: true, attributeFilter: ["class"] });
true
)JS";

// PCM16 at 24 kHz: a steady 220 Hz voice-loud tone.
std::string loud_tone(int milliseconds)
{
    const int samples = 24 * milliseconds;
    std::string pcm(static_cast<std::size_t>(samples) * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        const auto value = static_cast<std::int16_t>(9000.0 * std::sin(2.0 * M_PI * 220.0 * i / 24000.0));
        std::memcpy(pcm.data() + static_cast<std::size_t>(i) * 2, &value, sizeof value);
    }
    return pcm;
}

TEST_F(SubtitlePageTest, TheCharactersMouthIsOpenWhileTheReplyPlaysAndClosedAfterIt)
{
    const int port = free_port();
    ASSERT_GT(port, 0);
    start_session_with_page(port);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_TRUE(m_browser.start()) << "Chromium did not come up";
    m_browser.call("Page.enable");
    m_browser.call("Page.navigate",
        { { "url",
            "http://127.0.0.1:" + std::to_string(port) + "/?token=" + PAGE_TOKEN
                + "&character=1&character_size=200" } });
    ASSERT_TRUE(pump_until(
        [&] {
            return m_browser.evaluate("document.readyState") == "complete"
                && m_browser.evaluate("document.getElementById('mouth-open').naturalWidth > 0 && "
                                      "document.getElementById('mouth-closed').naturalWidth > 0")
                == true;
        },
        WAIT_SECONDS))
        << "the character's pictures did not load";
    ASSERT_EQ(m_browser.evaluate(MOUTH_RECORDER), true);
    EXPECT_EQ(m_browser.evaluate("document.getElementById('character').classList.contains('open')"), false);

    // A reply of 1.5 s of voice: the mouth opens while it plays.
    FakeRealtimeServer::SpokenTurn turn;
    turn.reply_pcm = loud_tone(1500);
    ASSERT_TRUE(m_server.play_spoken_turn(turn));
    const auto mouth_changes = [&] {
        const Json recorded = m_browser.evaluate("window.__mouth");
        return recorded.is_array() ? recorded : Json::array();
    };
    ASSERT_TRUE(pump_until(
        [&] {
            const Json changes = mouth_changes();
            return std::any_of(changes.begin(), changes.end(), [](const Json& change) { return change[1] == true; });
        },
        WAIT_SECONDS))
        << "the mouth never opened";

    if (const char* path = std::getenv("BRIVANE_CHARACTER_SCREENSHOT"); path != nullptr && path[0] != '\0') {
        m_browser.call("Emulation.setDefaultBackgroundColorOverride",
            { { "color", { { "r", 0 }, { "g", 0 }, { "b", 0 }, { "a", 0 } } } });
        const Json shot = m_browser.call("Page.captureScreenshot", { { "format", "png" } });
        ASSERT_TRUE(shot.is_object() && shot.contains("data"));
        const QImage page_image
            = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(shot["data"])), "PNG");
        ASSERT_FALSE(page_image.isNull());
        EXPECT_TRUE(over_a_game(page_image).save(QString::fromLocal8Bit(path), "PNG")) << path;
    }

    // Once the voice has played out, the mouth closes and stays closed.
    ASSERT_TRUE(pump_until(
        [&] {
            const Json changes = mouth_changes();
            return !changes.empty() && changes.back()[1] == false;
        },
        WAIT_SECONDS))
        << "the mouth stayed open after the reply";
    const Json changes = mouth_changes();
    const qint64 opened_at = changes.front()[0].get<qint64>();
    const qint64 closed_at = changes.back()[0].get<qint64>();
    std::printf("mouth open for %lld ms of a 1500 ms reply, %zu changes\n",
        static_cast<long long>(closed_at - opened_at), changes.size());
    // A steady voice opens the mouth once and closes it once: it does not flicker with the level.
    // (How long it stays open is a figure, not a check: a busy machine delays the page's messages.)
    EXPECT_LE(changes.size(), 4U) << changes.dump();

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
}

// A web site of its own on another local port: every request gets `page`.
class OtherSite {
public:
    explicit OtherSite(QByteArray page)
        : m_page(std::move(page))
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->peek(socket->bytesAvailable()).contains("\r\n\r\n")) {
                        return;
                    }
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                        + QByteArray::number(m_page.size()) + "\r\nConnection: close\r\n\r\n" + m_page);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    bool start() { return m_server.listen(QHostAddress::LocalHost, 0); }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_server.serverPort()) + "/"; }

private:
    QByteArray m_page;
    QTcpServer m_server;
};

// A page of another site that knows the subtitle page's address, token included, and listens.
QByteArray listening_page(int port)
{
    return QByteArray(R"HTML(<!DOCTYPE html><html><body><script>
window.__live = { opened: false, messages: 0, closed: false };
var socket = new WebSocket("ws://127.0.0.1:)HTML")
        + QByteArray::number(port) + "/live?token=" + QByteArray::fromStdString(PAGE_TOKEN) + R"HTML(&user=1");
socket.onopen = function () { window.__live.opened = true; };
socket.onmessage = function () { window.__live.messages += 1; };
socket.onclose = function () { window.__live.closed = true; };
</script></body></html>)HTML";
}

TEST_F(SubtitlePageTest, OnlyTheAddressWithTheTokenOpensThePageAndAnotherSiteReadsNothing)
{
    const int port = free_port();
    ASSERT_GT(port, 0);
    start_session_with_page(port);
    if (HasFatalFailure()) {
        return;
    }
    OtherSite other_site(listening_page(port));
    ASSERT_TRUE(other_site.start());
    ASSERT_TRUE(m_browser.start()) << "Chromium did not come up";
    m_browser.call("Page.enable");

    // Another site's page: its WebSocket is refused before a line reaches it.
    m_browser.call("Page.navigate", { { "url", other_site.url() } });
    ASSERT_TRUE(
        pump_until([&] { return m_browser.evaluate("window.__live && window.__live.closed") == true; }, WAIT_SECONDS))
        << "the other site's socket neither closed nor was refused";
    EXPECT_EQ(m_browser.evaluate("window.__live.opened"), false);
    EXPECT_EQ(m_browser.evaluate("window.__live.messages"), 0);

    // The streaming program's page, at the address the window shows.
    m_browser.call("Page.navigate",
        { { "url", "http://127.0.0.1:" + std::to_string(port) + "/?token=" + PAGE_TOKEN + "&hold=60" } });
    ASSERT_TRUE(pump_until([&] { return m_browser.evaluate("document.readyState") == "complete"; }, WAIT_SECONDS));
    ASSERT_EQ(m_browser.evaluate(TEXT_RECORDER), true);
    ASSERT_TRUE(begin_reply("resp_obs"));
    ASSERT_TRUE(send_delta("item_obs", "見えてる？"));
    EXPECT_TRUE(pump_until([&] { return shown_at("見えてる？") != 0; }, WAIT_SECONDS)) << "the page shows no lines";

    // An address from before the token: the page says where the new one is.
    m_browser.call("Page.navigate", { { "url", "http://127.0.0.1:" + std::to_string(port) + "/?size=48" } });
    EXPECT_TRUE(pump_until(
        [&] {
            const Json text = m_browser.evaluate("document.body ? document.body.innerText : ''");
            return text.is_string() && text.get<std::string>().find("字幕ページのアドレス") != std::string::npos;
        },
        WAIT_SECONDS))
        << m_browser.evaluate("document.body ? document.body.innerText : ''").dump();

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
}

// The program's resident memory in KiB, or 0.
long resident_kib(std::int64_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

TEST_F(SubtitlePageTest, ABodyFloodAndIdleConnectionsLeaveTheSessionAndThePageServing)
{
    const int port = free_port();
    ASSERT_GT(port, 0);
    start_session_with_page(port);
    if (HasFatalFailure()) {
        return;
    }
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    const QByteArray page_request = "GET /?token=" + QByteArray::fromStdString(PAGE_TOKEN) + " HTTP/1.1\r\n" + host;

    // A request that announces a body of 1 GB and sends blank lines as its body, as fast as it can.
    const long before_kib = resident_kib(m_run.pid());
    ASSERT_GT(before_kib, 0);
    QTcpSocket flood;
    flood.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    ASSERT_TRUE(flood.waitForConnected(10000));
    flood.write(page_request + "Content-Length: 1000000000\r\n\r\n");
    QByteArray chunk(16 * 1024 - 4, 'a');
    chunk += "\r\n\r\n";
    qint64 pushed = 0;
    const bool closed = pump_until(
        [&] {
            if (flood.state() == QAbstractSocket::UnconnectedState) {
                return true;
            }
            while (pushed < 256LL * 1024 * 1024 && flood.bytesToWrite() < 1024 * 1024) {
                pushed += flood.write(chunk);
            }
            return false;
        },
        WAIT_SECONDS);
    const long after_kib = resident_kib(m_run.pid());
    std::printf("body flood: %lld bytes pushed before the program closed the connection; resident memory %ld -> "
                "%ld KiB\n",
        static_cast<long long>(pushed), before_kib, after_kib);
    EXPECT_TRUE(closed) << "the program read on";
    EXPECT_LE(after_kib - before_kib, 5 * 1024);
    const std::size_t audio = m_server.audio_bytes_received();
    EXPECT_TRUE(m_server.wait_for_audio_bytes(audio + 1920 * 5, WAIT_SECONDS)) << "the session goes on";

    // Forty connections that say nothing: the page is served once their places time out.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    }
    ASSERT_TRUE(pump_until(
        [&] {
            return std::all_of(idle.begin(), idle.end(),
                [](const auto& socket) { return socket->state() == QAbstractSocket::ConnectedState; });
        },
        WAIT_SECONDS));
    QElapsedTimer waited;
    waited.start();
    QTcpSocket page;
    page.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    page.write(page_request + "Connection: close\r\n\r\n");
    QByteArray answer;
    pump_until(
        [&] {
            answer += page.readAll();
            return answer.contains("</html>") || page.state() == QAbstractSocket::UnconnectedState;
        },
        WAIT_SECONDS);
    answer += page.readAll();
    std::printf(
        "with 40 idle connections open the page came after %lld ms\n", static_cast<long long>(waited.elapsed()));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200") && answer.contains("</html>")) << answer.left(80).toStdString();

    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
}

TEST_F(SubtitlePageTest, APortInUseIsReportedAndTheSessionStillRuns)
{
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    m_run.write_file("config.json",
        Json { { "capture", { { "enabled", false } } }, { "budget", { { "enabled", false } } } }.dump(2));
    m_run.write_file(
        "overlay.json", Json { { "enabled", true }, { "port", static_cast<int>(squatter.serverPort()) } }.dump(2));

    ASSERT_TRUE(m_run.start({ QStringLiteral("--start"), QStringLiteral("gpt") }));
    ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();
    ASSERT_TRUE(m_run.wait_for_log_line("Session ready", WAIT_SECONDS));
    EXPECT_TRUE(m_run.wait_for_log_line("字幕ページを開けません（ポート", WAIT_SECONDS));
    EXPECT_TRUE(m_server.wait_for_audio_bytes(1920 * 5, WAIT_SECONDS)) << "the session goes on";
    EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
}

} // namespace
} // namespace brivane::e2e
