#pragma once
// Decides which chat lines and stream events the companion may hear. Chat is other people's text
// arriving at the program unasked, so it is read as data only: links, bot commands ("!..."),
// repeats, walls of text and anything holding one of the streamer's blocked words are dropped;
// names and texts are cleaned (chat_text.h) and cut to a short length. The lowest badge a viewer
// needs and the kinds of event the companion hears are the streamer's choice.
//
// Not thread-safe: one owner calls it (the chat service on the GUI thread).

#include "chat/blocked_words.h"
#include "chat/chat_message.h"
#include "chat/stream_event.h"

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

[[nodiscard]] bool contains_link(std::string_view text);

class ChatFilter {
public:
    // Longer messages are dropped (copied walls of text); shorter ones are cut to MAX_TEXT_CHARS.
    static constexpr std::size_t DROP_OVER_CHARS = 300;
    static constexpr std::size_t MAX_TEXT_CHARS = 120;
    static constexpr std::size_t MAX_NAME_CHARS = 25;
    // How many recent texts a repeat is looked for in.
    static constexpr std::size_t REPEAT_MEMORY = 50;
    // A count above this is no real raid, gift or cheer.
    static constexpr int MAX_EVENT_COUNT = 1'000'000;

    explicit ChatFilter(ViewerBadgeLevel level = ViewerBadgeLevel::anyone);

    void set_level(ViewerBadgeLevel level) { m_level = level; }
    void set_blocked_words(const std::vector<std::string>& words) { m_blocked = BlockedWords(words); }
    void set_event_switches(StreamEventSwitches switches) { m_events = switches; }

    // The message as the companion may hear it, or nothing when it is dropped.
    [[nodiscard]] std::optional<ChatMessage> accept(const ChatMessage& message);
    // The event as the companion may hear it, or nothing when its kind is off or its viewer is
    // blocked. Its own message follows the rules of a chat line; a message that fails them is left
    // out and the event kept.
    [[nodiscard]] std::optional<StreamEvent> accept_event(const StreamEvent& event) const;

private:
    // The text ready for the model, or empty when it is no conversation.
    [[nodiscard]] std::string _usable_text(std::string_view text) const;
    [[nodiscard]] bool _blocked_viewer(std::string_view name, std::string_view login) const;

    ViewerBadgeLevel m_level;
    BlockedWords m_blocked;
    StreamEventSwitches m_events;
    std::deque<std::string> m_recent; // folded texts of the accepted messages, newest last
};

} // namespace brivane
