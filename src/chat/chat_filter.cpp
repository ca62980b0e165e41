#include "chat/chat_filter.h"

#include "chat/chat_text.h"
#include "common/text.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>

namespace brivane {

namespace {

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

std::string ChatFilter::_usable_text(std::string_view text) const
{
    // Full-width "！" and look-alike letters are plain ASCII once cleaned (NFKC).
    const std::string cleaned = cleaned_viewer_text(text);
    if (cleaned.empty() || cleaned.starts_with('!') || code_point_count(cleaned) > DROP_OVER_CHARS
        || contains_link(cleaned) || m_blocked.found_in(cleaned)) {
        return {};
    }
    return truncate_code_points(without_framing_phrases(cleaned), MAX_TEXT_CHARS);
}

bool ChatFilter::_blocked_viewer(std::string_view name, std::string_view login) const
{
    return m_blocked.found_in(name) || m_blocked.found_in(login);
}

std::optional<ChatMessage> ChatFilter::accept(const ChatMessage& message)
{
    if (!meets_badge_level(message, m_level) || _blocked_viewer(message.name, message.login)) {
        return std::nullopt;
    }
    ChatMessage kept = message;
    kept.name = viewer_name_for_model(message.name, message.login, MAX_NAME_CHARS);
    kept.text = _usable_text(message.text);
    if (kept.text.empty()) {
        return std::nullopt;
    }

    // Case, width and spacing do not make a message new.
    std::string key = folded_for_matching(kept.text);
    if (std::find(m_recent.begin(), m_recent.end(), key) != m_recent.end()) {
        return std::nullopt;
    }
    m_recent.push_back(std::move(key));
    if (m_recent.size() > REPEAT_MEMORY) {
        m_recent.pop_front();
    }
    return kept;
}

std::optional<StreamEvent> ChatFilter::accept_event(const StreamEvent& event) const
{
    if (!m_events.allows(event.kind) || _blocked_viewer(event.name, event.login)) {
        return std::nullopt;
    }
    StreamEvent kept = event;
    kept.name = viewer_name_for_model(event.name, event.login, MAX_NAME_CHARS);
    kept.recipient = event.recipient.empty() || m_blocked.found_in(event.recipient)
        ? std::string()
        : viewer_name_for_model(event.recipient, {}, MAX_NAME_CHARS);
    kept.count = std::clamp(event.count, 0, MAX_EVENT_COUNT);
    kept.text = _usable_text(event.text);
    return kept;
}

} // namespace brivane
