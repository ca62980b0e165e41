#include "overlay/character_images.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <optional>

namespace brivane {

namespace {

constexpr int SIDE = 360;

// The file's bytes when it is a PNG picture of a sensible size; else nothing, with the reason. The
// size is read from the picture's header, so an oversized picture is refused before any of it is
// decoded.
std::optional<QByteArray> read_png(const std::filesystem::path& path, QString& reason)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        reason = file.errorString();
        return std::nullopt;
    }
    if (file.size() > MAX_CHARACTER_FILE_BYTES) {
        reason = QStringLiteral("8 MBを超えています");
        return std::nullopt;
    }
    QByteArray bytes = file.read(MAX_CHARACTER_FILE_BYTES + 1);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "PNG");
    const QSize size = reader.size();
    if (!size.isValid()) {
        reason = QStringLiteral("PNG画像として読めません");
        return std::nullopt;
    }
    if (size.width() > MAX_CHARACTER_SIDE || size.height() > MAX_CHARACTER_SIDE) {
        reason = QStringLiteral("%1×%2は大きすぎます").arg(size.width()).arg(size.height());
        return std::nullopt;
    }
    if (reader.read().isNull()) {
        reason = QStringLiteral("PNG画像として読めません");
        return std::nullopt;
    }
    return bytes;
}

QByteArray png_bytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

QByteArray draw_default_character(bool mouth_open)
{
    QImage image(SIDE, SIDE, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor outline(40, 36, 52);
    QPen pen(outline, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

    // Ears and face.
    painter.setPen(pen);
    painter.setBrush(QColor(120, 200, 255));
    painter.drawEllipse(QPointF(90, 90), 46, 46);
    painter.drawEllipse(QPointF(270, 90), 46, 46);
    painter.setBrush(QColor(255, 236, 214));
    painter.drawEllipse(QPointF(180, 190), 140, 130);

    // Eyes with a highlight, and cheeks.
    painter.setPen(Qt::NoPen);
    painter.setBrush(outline);
    painter.drawEllipse(QPointF(128, 170), 17, 22);
    painter.drawEllipse(QPointF(232, 170), 17, 22);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(134, 162), 6, 7);
    painter.drawEllipse(QPointF(238, 162), 6, 7);
    painter.setBrush(QColor(255, 150, 160, 160));
    painter.drawEllipse(QPointF(95, 215), 24, 14);
    painter.drawEllipse(QPointF(265, 215), 24, 14);

    painter.setPen(pen);
    if (mouth_open) {
        QPainterPath mouth;
        mouth.moveTo(140, 228);
        mouth.quadTo(180, 222, 220, 228);
        mouth.quadTo(214, 292, 180, 294);
        mouth.quadTo(146, 292, 140, 228);
        painter.setBrush(QColor(150, 40, 60));
        painter.drawPath(mouth);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 120, 130));
        painter.drawEllipse(QPointF(180, 276), 22, 12);
    } else {
        QPainterPath mouth;
        mouth.moveTo(150, 238);
        mouth.quadTo(180, 262, 210, 238);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(mouth);
    }
    painter.end();
    return png_bytes(image);
}

CharacterImages load_character_images(const std::filesystem::path& root, QString* problem)
{
    const std::filesystem::path closed = root / CHARACTER_CLOSED_FILE;
    const std::filesystem::path open = root / CHARACTER_OPEN_FILE;
    std::error_code ignored;
    const bool closed_there = std::filesystem::exists(closed, ignored);
    const bool open_there = std::filesystem::exists(open, ignored);
    if (closed_there || open_there) {
        QString reason;
        std::optional<QByteArray> closed_png;
        std::optional<QByteArray> open_png;
        const char* failed = nullptr;
        if (!closed_there) {
            failed = CHARACTER_CLOSED_FILE;
            reason = QStringLiteral("ファイルがありません");
        } else if (!open_there) {
            failed = CHARACTER_OPEN_FILE;
            reason = QStringLiteral("ファイルがありません");
        } else if (closed_png = read_png(closed, reason); !closed_png) {
            failed = CHARACTER_CLOSED_FILE;
        } else if (open_png = read_png(open, reason); !open_png) {
            failed = CHARACTER_OPEN_FILE;
        }
        if (failed == nullptr) {
            return { *closed_png, *open_png, true };
        }
        if (problem != nullptr) {
            *problem = QStringLiteral("キャラクター画像を使えません（%1: %2）。標準の絵を使います")
                           .arg(QString::fromLatin1(failed), reason);
        }
    }
    return { draw_default_character(false), draw_default_character(true), false };
}

} // namespace brivane
