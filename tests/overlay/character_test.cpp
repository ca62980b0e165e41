// The overlay character: the mouth's motion from voice levels, the pictures (the player's own or
// the drawn pair) and how the page server hands both to a page.

#include "overlay/character_images.h"
#include "overlay/mouth_motion.h"
#include "overlay/overlay_server.h"

#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <filesystem>
#include <limits>
#include <vector>

namespace brivane {
namespace {

constexpr int WAIT_MS = 10000;

TEST(MouthMotionTest, OpensWithTheVoiceClosesInItsPausesAndNeverFlickers)
{
    struct Step {
        double at;
        double level; // < 0: no new level, only a look
        bool open;
    };
    // Levels come every 40 ms while the voice plays; the mouth is looked at after each.
    const std::vector<Step> steps {
        { 0.00, 0.001, false }, // a quiet start
        { 0.04, 0.10, true }, // the voice: open at once
        { 0.08, 0.01, true }, // a dip right after opening is held
        { 0.12, 0.02, true }, // between the thresholds: stays open
        { 0.16, 0.005, false }, // a pause after the hold: closes
        { 0.20, 0.20, false }, // too soon after closing
        { 0.28, 0.20, true }, // the voice goes on: opens
        { 0.40, -1, true }, // the last level still counts for a moment
        { 0.60, -1, false }, // no levels any more: the voice ended
    };
    MouthMotion mouth;
    for (const Step& step : steps) {
        if (step.level >= 0) {
            mouth.add_level(step.level, step.at);
        }
        mouth.update(step.at);
        EXPECT_EQ(mouth.is_open(), step.open) << "at " << step.at;
    }
    EXPECT_TRUE(mouth.is_settled(0.60));
    // A broken level is silence, never an open mouth.
    MouthMotion broken;
    broken.add_level(std::numeric_limits<double>::quiet_NaN(), 1.0);
    EXPECT_FALSE(broken.update(1.0));
}

QImage image_of(const QByteArray& png)
{
    QImage image;
    image.loadFromData(png, "PNG");
    return image;
}

void write_bytes(const std::filesystem::path& path, const QByteArray& bytes)
{
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A PNG file whose header claims `side` × `side` pixels and whose pixels are a few stray bytes: its
// size can be read, its pixels cannot.
QByteArray png_header_only(int side)
{
    const auto crc32 = [](const QByteArray& bytes) {
        quint32 crc = 0xffffffffU;
        for (const char byte : bytes) {
            crc ^= static_cast<quint8>(byte);
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
            }
        }
        return ~crc;
    };
    const auto be32 = [](quint32 value) {
        QByteArray bytes(4, '\0');
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xffU);
        }
        return bytes;
    };
    const QByteArray header = "IHDR" + be32(static_cast<quint32>(side)) + be32(static_cast<quint32>(side))
        + QByteArray("\x08\x06\x00\x00\x00", 5);
    const QByteArray data = "IDAT" + QByteArray(16, '\x55');
    const QByteArray end = "IEND";
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(13) + header + be32(crc32(header)) + be32(16) + data
        + be32(crc32(data)) + be32(0) + end + be32(crc32(end));
}

QByteArray solid_png(int side, QColor colour)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST(CharacterImagesTest, TheDrawnPairIsTransparentAroundAndDiffersOnlyByTheMouth)
{
    const QImage closed = image_of(draw_default_character(false));
    const QImage open = image_of(draw_default_character(true));
    ASSERT_FALSE(closed.isNull());
    ASSERT_EQ(closed.size(), open.size());
    EXPECT_TRUE(closed.hasAlphaChannel());
    EXPECT_EQ(qAlpha(closed.pixel(2, 2)), 0) << "the background must let the game show through";
    EXPECT_GT(qAlpha(closed.pixel(closed.width() / 2, closed.height() / 2)), 200);
    EXPECT_NE(closed, open);
    // The eyes are the same in both.
    EXPECT_EQ(closed.copy(0, 0, closed.width(), closed.height() / 2), open.copy(0, 0, open.width(), open.height() / 2));
}

TEST(CharacterImagesTest, ThePlayersOwnPairIsUsedOnlyWhenBothAreSound)
{
    struct Case {
        const char* name;
        bool closed_file;
        QByteArray open_bytes; // empty: no file
        bool custom;
        const char* problem; // part of the reported problem, or "" for none
    };
    const QByteArray good = solid_png(64, QColor(255, 0, 0, 128));
    const Case cases[] = {
        { "no files", false, {}, false, "" },
        { "both sound", true, good, true, "" },
        { "the open one missing", true, {}, false, "character_open.png" },
        { "the open one broken", true, QByteArray("\x89PNG\r\n\x1a\nbroken", 14), false, "character_open.png" },
        { "the open one too large", true, solid_png(MAX_CHARACTER_SIDE + 1, Qt::blue), false, "character_open.png" },
        // Judged by its header before a pixel is decoded.
        { "the open one claims to be huge", true, png_header_only(60000), false, "60000×60000" },
    };
    for (const Case& c : cases) {
        QTemporaryDir root;
        const std::filesystem::path folder = root.path().toStdString();
        if (c.closed_file) {
            write_bytes(folder / CHARACTER_CLOSED_FILE, solid_png(64, QColor(0, 255, 0, 128)));
        }
        if (!c.open_bytes.isEmpty()) {
            write_bytes(folder / CHARACTER_OPEN_FILE, c.open_bytes);
        }
        QString problem;
        const CharacterImages images = load_character_images(folder, &problem);
        EXPECT_EQ(images.custom, c.custom) << c.name;
        EXPECT_TRUE(problem.contains(QString::fromUtf8(c.problem))) << c.name << ": " << problem.toStdString();
        EXPECT_EQ(problem.isEmpty(), c.problem[0] == '\0') << c.name;
        EXPECT_FALSE(image_of(images.closed_png).isNull()) << c.name;
        EXPECT_FALSE(image_of(images.open_png).isNull()) << c.name;
        if (c.custom) {
            EXPECT_EQ(images.open_png, good) << "the player's file is served as it is";
        }
    }
}

TEST(CharacterPageTest, ThePicturesAndTheMouthReachThePage)
{
    test::ensure_core_application();
    OverlayServer server;
    const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
    server.set_page_token(token);
    QString error;
    ASSERT_TRUE(server.start(0, &error)) << error.toStdString();
    const QByteArray open_png = solid_png(32, Qt::red);
    server.set_character({ solid_png(32, Qt::green), open_png, true });
    server.publish_mouth(true);

    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(
        QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(OverlayServer::CHARACTER_OPEN_PATH))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, WAIT_MS));
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("image/png"));
    EXPECT_EQ(reply->readAll(), open_png);
    reply->deleteLater();

    // A page that connects while the companion talks sees the mouth open at once, then follows it.
    QWebSocket page;
    std::vector<QJsonObject> messages;
    QObject::connect(&page, &QWebSocket::textMessageReceived,
        [&](const QString& text) { messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object()); });
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live?token=%2").arg(server.port()).arg(token)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.empty(); }, WAIT_MS));
    EXPECT_TRUE(messages[0].value(QStringLiteral("mouth_open")).toBool());
    server.publish_mouth(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return messages.size() >= 2; }, WAIT_MS));
    EXPECT_EQ(messages[1].value(QStringLiteral("type")).toString(), QStringLiteral("mouth"));
    EXPECT_FALSE(messages[1].value(QStringLiteral("open")).toBool(true));
}

} // namespace
} // namespace brivane
