#include "chat/chat_filter.h"

#include "common/text.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>

namespace brivane {

namespace {

bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Case and spacing do not make a message new.
std::string folded(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toCaseFolded()
        .simplified()
        .toStdString();
}

bool has_badge(const ChatMessage& message, std::initializer_list<std::string_view> names)
{
    return std::any_of(message.badges.begin(), message.badges.end(),
        [&names](const std::string& badge) { return std::find(names.begin(), names.end(), badge) != names.end(); });
}

} // namespace

ViewerBadgeLevel viewer_badge_level_from(std::string_view text)
{
    if (text == "subscribers") {
        return ViewerBadgeLevel::subscribers;
    }
    if (text == "moderators") {
        return ViewerBadgeLevel::moderators;
    }
    return ViewerBadgeLevel::anyone;
}

bool meets_badge_level(const ChatMessage& message, ViewerBadgeLevel level)
{
    switch (level) {
    case ViewerBadgeLevel::anyone:
        return true;
    case ViewerBadgeLevel::subscribers:
        return has_badge(message, { "subscriber", "founder", "moderator", "broadcaster" });
    case ViewerBadgeLevel::moderators:
        return has_badge(message, { "moderator", "broadcaster" });
    }
    return false;
}

std::string without_control_characters(std::string_view text)
{
    if (!is_valid_utf8(text)) {
        return {};
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        append_utf8(out, is_control(c) ? U' ' : c);
    }
    return collapse_white_space(out);
}

bool contains_link(std::string_view text)
{
    // A scheme, "www.", or a host name ending in a common top-level domain ("example.com/x").
    static const QRegularExpression link(
        QStringLiteral(R"((\b[a-z][a-z0-9+.-]*://)|(\bwww\.)|(\b[a-z0-9-]+(\.[a-z0-9-]+)*\.)"
                       R"((com|net|org|tv|gg|io|ly|me|co|jp|be|to|link|xyz|info|ru|app|dev|live|shop|site|club)\b))"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return link.match(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).hasMatch();
}

ChatFilter::ChatFilter(ViewerBadgeLevel level)
    : m_level(level)
{
}

std::optional<ChatMessage> ChatFilter::accept(const ChatMessage& message)
{
    if (!meets_badge_level(message, m_level)) {
        return std::nullopt;
    }
    ChatMessage kept;
    kept.name = truncate_code_points(without_control_characters(message.name), MAX_NAME_CHARS);
    kept.text = without_control_characters(message.text);
    kept.badges = message.badges;
    if (kept.name.empty() || kept.text.empty() || kept.text.starts_with('!') || kept.text.starts_with("\uFF01")
        || code_point_count(kept.text) > DROP_OVER_CHARS || contains_link(kept.text)) {
        return std::nullopt;
    }
    kept.text = truncate_code_points(kept.text, MAX_TEXT_CHARS);

    std::string key = folded(kept.text);
    if (std::find(m_recent.begin(), m_recent.end(), key) != m_recent.end()) {
        return std::nullopt;
    }
    m_recent.push_back(std::move(key));
    if (m_recent.size() > REPEAT_MEMORY) {
        m_recent.pop_front();
    }
    return kept;
}

} // namespace brivane
