#pragma once
// Decides which chat lines the companion may hear. Chat is other people's text arriving at the
// program unasked, so it is read as data only: links, bot commands ("!..."), repeats and walls of
// text are dropped, control characters (line breaks included) are taken out of names and texts,
// and what is kept is cut to a short length. The lowest badge a viewer needs is the player's
// choice.
//
// Not thread-safe: one owner calls it (the chat service on the GUI thread).

#include "chat/chat_message.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace brivane {

enum class ViewerBadgeLevel {
    anyone,
    subscribers, // subscribers and founders, moderators, the broadcaster
    moderators, // moderators and the broadcaster
};

// "anyone", "subscribers", "moderators"; anything else reads as anyone.
[[nodiscard]] ViewerBadgeLevel viewer_badge_level_from(std::string_view text);
[[nodiscard]] bool meets_badge_level(const ChatMessage& message, ViewerBadgeLevel level);

// The text with every control character (C0, DEL, C1, line and paragraph separators) replaced by
// a space and white space runs collapsed; invalid UTF-8 is dropped as a whole.
[[nodiscard]] std::string without_control_characters(std::string_view text);
[[nodiscard]] bool contains_link(std::string_view text);

class ChatFilter {
public:
    // Longer messages are dropped (copied walls of text); shorter ones are cut to MAX_TEXT_CHARS.
    static constexpr std::size_t DROP_OVER_CHARS = 300;
    static constexpr std::size_t MAX_TEXT_CHARS = 120;
    static constexpr std::size_t MAX_NAME_CHARS = 25;
    // How many recent texts a repeat is looked for in.
    static constexpr std::size_t REPEAT_MEMORY = 50;

    explicit ChatFilter(ViewerBadgeLevel level = ViewerBadgeLevel::anyone);

    void set_level(ViewerBadgeLevel level) { m_level = level; }
    // The message as the companion may hear it, or nothing when it is dropped.
    [[nodiscard]] std::optional<ChatMessage> accept(const ChatMessage& message);

private:
    ViewerBadgeLevel m_level;
    std::deque<std::string> m_recent; // folded texts of the accepted messages, newest last
};

} // namespace brivane
