#include "overlay/subtitle_feed.h"

#include <string>

namespace brivane {

std::optional<SubtitleLine> SubtitleFeed::reply_started()
{
    m_cut = false;
    return _close_open_line();
}

std::optional<SubtitleLine> SubtitleFeed::assistant_delta(const QString& text)
{
    if (m_cut || text.isEmpty()) {
        return std::nullopt;
    }
    if (!m_open) {
        m_open = SubtitleLine { m_next_id++, QStringLiteral("assistant"), QString(), false };
    }
    m_open->text = _bounded(m_open->text + text);
    return m_open;
}

std::optional<SubtitleLine> SubtitleFeed::assistant_final(const QString& text)
{
    const QString final_text = _bounded(text.trimmed());
    if (m_cut || final_text.isEmpty()) {
        return std::nullopt;
    }
    SubtitleLine line = m_open ? *m_open : SubtitleLine { m_next_id++, QStringLiteral("assistant"), QString(), false };
    m_open.reset();
    // The whole transcript is the better text: a piece may have been lost on the way.
    line.text = final_text;
    line.done = true;
    return line;
}

std::optional<SubtitleLine> SubtitleFeed::reply_cut()
{
    m_cut = true;
    return _close_open_line();
}

std::optional<SubtitleLine> SubtitleFeed::user_line(const QString& text)
{
    const QString trimmed = _bounded(text.trimmed());
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return SubtitleLine { m_next_id++, QStringLiteral("user"), trimmed, true };
}

std::optional<SubtitleLine> SubtitleFeed::open_line() const
{
    return m_open;
}

std::optional<SubtitleLine> SubtitleFeed::_close_open_line()
{
    if (!m_open) {
        return std::nullopt;
    }
    SubtitleLine line = *m_open;
    m_open.reset();
    line.done = true;
    return line;
}

QString SubtitleFeed::_bounded(const QString& text)
{
    // Counted in code points so that a surrogate pair is never split.
    const std::u32string code_points = text.toStdU32String();
    if (static_cast<qsizetype>(code_points.size()) <= MAX_LINE_CHARACTERS) {
        return text;
    }
    return QString::fromStdU32String(code_points.substr(code_points.size() - MAX_LINE_CHARACTERS));
}

} // namespace brivane
