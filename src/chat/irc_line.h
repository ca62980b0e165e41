#pragma once
// Reading the chat server's IRC lines with their IRCv3 message tags
// ("@badges=moderator/1;display-name=Aki :aki!aki@aki.tmi.twitch.tv PRIVMSG #chan :hello").
// Pure functions: nothing here touches the network.

#include "chat/chat_message.h"
#include "chat/chat_moderation.h"
#include "chat/stream_event.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

struct IrcLine {
    std::map<std::string, std::string, std::less<>> tags; // values unescaped
    std::string prefix; // without the leading ':'
    std::string command; // upper case as sent, e.g. "PRIVMSG", "PING", "001"
    std::vector<std::string> params; // the trailing parameter last, without its ':'
};

// A tag value with its escapes (\s \: \\ \r \n) resolved; an unknown escape keeps its character,
// a lone backslash at the end is dropped.
[[nodiscard]] std::string unescape_tag_value(std::string_view value);

// One line (without its CR LF). Empty when the line has no command.
[[nodiscard]] std::optional<IrcLine> parse_irc_line(std::string_view line);

// The viewer's message a PRIVMSG line carries; empty for any other command, for a cheer (a
// stream event), or for a message that is nothing but emotes. `/me` actions read as plain text.
[[nodiscard]] std::optional<ChatMessage> chat_message_from(const IrcLine& line);

// The stream event a USERNOTICE (raid, sub, resub, subgift, submysterygift) or a PRIVMSG with bits
// announces; empty for anything else. The single gifts that follow a mystery gift are left out:
// the mystery gift already counts them.
[[nodiscard]] std::optional<StreamEvent> stream_event_from(const IrcLine& line);

// The moderator's action a CLEARMSG or CLEARCHAT line announces; empty for anything else.
[[nodiscard]] std::optional<ChatModeration> chat_moderation_from(const IrcLine& line);

// The login part of a prefix "nick!user@host".
[[nodiscard]] std::string nick_of(std::string_view prefix);

} // namespace brivane
