/*
 * Turns one raw chat-server line into an IrcLine, then reads three kinds of result out of it.
 * parse_irc_line splits the line into tags, prefix, command and parameters, and unescapes each tag
 * value. chat_message_from, stream_event_from and chat_moderation_from each inspect the command
 * and tags of that same IrcLine, and each returns nothing when the line is not one it handles. In
 * message and event texts, emote ranges are cut out by code point before white space is collapsed.
 * No function here keeps state, so every result depends only on the arguments.
 */
#include "chat/irc_line.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace brivane {

namespace {

// Written as two literals because in a single "\x01ACTION" the 'A' would be read as part of the
// hex escape, which takes every hex digit that follows.
constexpr std::string_view ACTION_START = "\x01"
                                          "ACTION ";

// Always yields one more part than there are separators. "a;;b" gives "a", "", "b"; a trailing
// separator gives a trailing empty part; an empty text gives one empty part. The parts are views
// into text, so text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Using "<=" lets the last part, possibly empty, be taken when start reaches text.size().
    // After that part, start becomes size()+1 and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Accepts only a non-empty run of decimal digits that fits std::size_t. "12" gives 12, while "",
// "-1", "+1", " 1", "1a" and a value too large all give nullopt.
std::optional<std::size_t> to_index(std::string_view text)
{
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The code point ranges (inclusive) the "emotes" tag names, e.g. "25:0-4,12-16/1902:6-10".
// Empty when the tag is malformed: the text is then kept whole rather than cut at random.
std::vector<std::pair<std::size_t, std::size_t>> emote_ranges(std::string_view tag)
{
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    if (tag.empty()) {
        return ranges;
    }
    // One malformed emote or range discards every range of the tag. For example, the trailing
    // empty piece of "25:0-4/" has no colon.
    for (const std::string_view emote : split(tag, '/')) {
        const std::size_t colon = emote.find(':');
        if (colon == std::string_view::npos) {
            return {};
        }
        for (const std::string_view range : split(emote.substr(colon + 1), ',')) {
            const std::size_t dash = range.find('-');
            if (dash == std::string_view::npos) {
                return {};
            }
            const auto first = to_index(range.substr(0, dash));
            const auto last = to_index(range.substr(dash + 1));
            // A reversed range such as "5-2" counts as malformed too.
            if (!first || !last || *last < *first) {
                return {};
            }
            ranges.emplace_back(*first, *last);
        }
    }
    return ranges;
}

std::string without_ranges(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges)
{
    // Invalid UTF-8 is returned unchanged, because its code point indices cannot be counted.
    if (ranges.empty() || !is_valid_utf8(text)) {
        return std::string(text);
    }
    std::string out;
    std::size_t pos = 0;
    std::size_t index = 0;
    // Each step decodes one code point only to advance pos, and drops that code point when its
    // index falls in any range. For "Kappa hi" with range (0,4), indices 0 to 4 are dropped and "
    // hi" remains.
    while (pos < text.size()) {
        const std::size_t start = pos;
        (void)decode_utf8(text, pos);
        const bool inside = std::any_of(ranges.begin(), ranges.end(),
            [index](const auto& range) { return index >= range.first && index <= range.second; });
        if (!inside) {
            out.append(text.substr(start, pos - start));
        }
        ++index;
    }
    return out;
}

std::string_view tag_of(const IrcLine& line, std::string_view key)
{
    const auto found = line.tags.find(key);
    return found == line.tags.end() ? std::string_view {} : std::string_view(found->second);
}

// A whole number tag ("bits=100"); 0 when it is missing or no number, capped far above any real
// count.
int count_tag(const IrcLine& line, std::string_view key)
{
    // For example, "bits=250" gives 250, "bits=999999999" gives 100000000, and "bits=x" or a
    // missing tag gives 0. The cap also keeps the cast to int in range.
    constexpr std::size_t cap = 100'000'000;
    const auto value = to_index(tag_of(line, key));
    return value ? static_cast<int>(std::min(*value, cap)) : 0;
}

} // namespace

std::string unescape_tag_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    // For example, "a\sb\:c\\d" becomes "a b;c\d": the "\\" pair falls to the default case, which
    // keeps the second backslash.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out.push_back(value[i]);
            continue;
        }
        // This steps past the backslash. A backslash as the very last character ends the loop
        // without adding anything.
        if (++i == value.size()) {
            break;
        }
        switch (value[i]) {
        case 's':
            out.push_back(' ');
            break;
        case ':':
            out.push_back(';');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 'n':
            out.push_back('\n');
            break;
        default:
            out.push_back(value[i]);
            break;
        }
    }
    return out;
}

std::optional<IrcLine> parse_irc_line(std::string_view line)
{
    IrcLine parsed;
    std::string_view rest = line;
    // Takes the text up to the next space and skips all spaces after it, so a run of spaces
    // between words acts as one separator.
    const auto next_word = [&rest]() {
        const std::size_t space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view {} : rest.substr(space + 1);
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
        return word;
    };

    if (!rest.empty() && rest.front() == '@') {
        const std::string_view tags = next_word().substr(1);
        for (const std::string_view tag : split(tags, ';')) {
            if (tag.empty()) {
                continue;
            }
            const std::size_t equals = tag.find('=');
            const std::string_view key = tag.substr(0, equals);
            const std::string_view value
                = equals == std::string_view::npos ? std::string_view {} : tag.substr(equals + 1);
            // A tag without '=' gets an empty value. A key repeated within one line keeps the
            // value of its last occurrence.
            parsed.tags[std::string(key)] = unescape_tag_value(value);
        }
    }
    if (!rest.empty() && rest.front() == ':') {
        parsed.prefix = std::string(next_word().substr(1));
    }
    parsed.command = std::string(next_word());
    // This is empty for an empty line, a line holding only tags and prefix, or a line starting
    // with a space.
    if (parsed.command.empty()) {
        return std::nullopt;
    }
    while (!rest.empty()) {
        // A parameter starting with ':' is the trailing one and takes the rest of the line, spaces
        // included; nothing after it is parsed.
        if (rest.front() == ':') {
            parsed.params.emplace_back(rest.substr(1));
            break;
        }
        parsed.params.emplace_back(next_word());
    }
    return parsed;
}

std::string nick_of(std::string_view prefix)
{
    // Without a '!', the whole prefix is returned, e.g. a bare server name.
    return std::string(prefix.substr(0, prefix.find('!')));
}

std::optional<ChatMessage> chat_message_from(const IrcLine& line)
{
    // A PRIVMSG with a positive bits count is left to stream_event_from, which reads it as a
    // cheer.
    if (line.command != "PRIVMSG" || line.params.size() < 2 || count_tag(line, "bits") > 0) {
        return std::nullopt;
    }
    ChatMessage message;
    message.login = nick_of(line.prefix);
    message.name = trim_white_space(tag_of(line, "display-name"));
    if (message.name.empty()) {
        message.name = message.login;
    }
    message.id = tag_of(line, "id");
    const auto tag = [&line](std::string_view key) { return tag_of(line, key); };
    // "moderator/1,subscriber/12" gives "moderator" and "subscriber". An empty badges tag splits
    // into one empty part, which the name check skips.
    for (const std::string_view badge : split(tag("badges"), ',')) {
        const std::string_view name = badge.substr(0, badge.find('/'));
        if (!name.empty()) {
            message.badges.emplace_back(name);
        }
    }

    std::string_view text = line.params.back();
    // "\x01ACTION waves\x01" becomes "waves". The emote ranges are then applied to this unwrapped
    // text.
    if (text.starts_with(ACTION_START)) {
        text.remove_prefix(ACTION_START.size());
        if (text.ends_with('\x01')) {
            text.remove_suffix(1);
        }
    }
    message.text = collapse_white_space(without_ranges(text, emote_ranges(tag("emotes"))));
    // A message made only of emotes or white space ends up empty and yields no message.
    if (message.text.empty()) {
        return std::nullopt;
    }
    return message;
}

std::optional<StreamEvent> stream_event_from(const IrcLine& line)
{
    if (line.params.empty()) {
        return std::nullopt;
    }
    StreamEvent event;
    // A PRIVMSG is taken only as a cheer, so without a positive bits tag it yields no event.
    if (line.command == "PRIVMSG") {
        event.kind = StreamEventKind::cheer;
        event.count = count_tag(line, "bits");
        if (event.count <= 0) {
            return std::nullopt;
        }
    } else if (line.command == "USERNOTICE") {
        const std::string_view kind = tag_of(line, "msg-id");
        if (kind == "raid") {
            event.kind = StreamEventKind::raid;
            event.count = count_tag(line, "msg-param-viewerCount");
        } else if (kind == "sub" || kind == "resub") {
            event.kind = StreamEventKind::subscription;
            // Kept at least 1 so that a new subscription without a months tag still counts as its
            // first month.
            event.count = std::max(1, count_tag(line, "msg-param-cumulative-months"));
        } else if (kind == "subgift" || kind == "anonsubgift") {
            // A single gift that carries a community gift id belongs to a mystery gift, and that
            // mystery gift's own line already carries the count.
            if (!tag_of(line, "msg-param-community-gift-id").empty()) {
                return std::nullopt;
            }
            event.kind = StreamEventKind::gift;
            event.count = 1;
            event.recipient = trim_white_space(tag_of(line, "msg-param-recipient-display-name"));
            if (event.recipient.empty()) {
                event.recipient = tag_of(line, "msg-param-recipient-user-name");
            }
        } else if (kind == "submysterygift" || kind == "anonsubmysterygift") {
            event.kind = StreamEventKind::gift;
            // The count comes out 0 when the tag is missing or is not a number.
            event.count = count_tag(line, "msg-param-mass-gift-count");
        } else {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // The login tag takes precedence, and the prefix nick is the fallback.
    event.login = std::string(tag_of(line, "login"));
    if (event.login.empty()) {
        event.login = nick_of(line.prefix);
    }
    event.name = trim_white_space(tag_of(line, "display-name"));
    if (event.name.empty()) {
        event.name = event.login;
    }
    event.id = tag_of(line, "id");
    // Only a second parameter holds the viewer's own words. With just the channel parameter, the
    // text stays empty.
    if (line.params.size() >= 2) {
        event.text = collapse_white_space(without_ranges(line.params.back(), emote_ranges(tag_of(line, "emotes"))));
    }
    return event;
}

std::optional<ChatModeration> chat_moderation_from(const IrcLine& line)
{
    if (line.command == "CLEARMSG" && !line.params.empty()) {
        const std::string_view id = tag_of(line, "target-msg-id");
        // Deleting one message needs that message's id, so a CLEARMSG without target-msg-id yields
        // nothing.
        if (id.empty()) {
            return std::nullopt;
        }
        return ChatModeration { ChatModeration::Scope::message, std::string(id) };
    }
    if (line.command == "CLEARCHAT" && !line.params.empty()) {
        // A CLEARCHAT naming a non-blank login is scoped to that viewer; otherwise the scope is
        // everyone.
        if (line.params.size() >= 2 && !trim_white_space(line.params.back()).empty()) {
            return ChatModeration { ChatModeration::Scope::viewer, trim_white_space(line.params.back()) };
        }
        return ChatModeration { ChatModeration::Scope::everyone, {} };
    }
    return std::nullopt;
}

} // namespace brivane
