#include "ui/ui_fonts.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace brivane {

namespace {

bool is_installed(const QString& family)
{
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

} // namespace

QString text_font_family()
{
    for (const char* family : { "Yu Gothic UI", "Noto Sans CJK JP" }) {
        if (is_installed(QString::fromLatin1(family))) {
            return QString::fromLatin1(family);
        }
    }
    return QGuiApplication::font().family();
}

QString mono_font_family()
{
    const QString cascadia = QStringLiteral("Cascadia Mono");
    if (is_installed(cascadia)) {
        return cascadia;
    }
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

} // namespace brivane
