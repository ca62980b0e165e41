// Reading the chat server's lines: tags and their escapes, prefixes, parameters, and the viewer
// message a PRIVMSG becomes (names in any script, badges, emotes taken out).

#include "chat/irc_line.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

// Checks the reader for the chat server's IRC lines. parse_irc_line splits a raw line into tags,
// prefix, command and parameters, or gives nothing when no command is found. Three readers then
// turn one parsed line into at most one result each: a ChatMessage from PRIVMSG, a StreamEvent
// from USERNOTICE or from a PRIVMSG carrying bits, and a ChatModeration from CLEARMSG or
// CLEARCHAT. A line that does not fit a reader gives nullopt from it.
TEST(IrcLineTest, TagValuesAreUnescaped)
{
    struct Case {
        const char* escaped;
        const char* plain;
    };
    // Escapes are read left to right. In the fifth case the first two characters become one
    // backslash and the following s stays literal.
    const Case cases[] = {
        { "", "" }, { "plain", "plain" }, { R"(a\sb)", "a b" }, { R"(a\:b)", "a;b" }, { R"(a\\sb)", R"(a\sb)" },
        { R"(line\rbreak\n)", "line\rbreak\n" }, { R"(\x)", "x" }, // an unknown escape keeps its character
        { R"(end\)", "end" }, // a lone backslash at the end is dropped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unescape_tag_value(c.escaped), c.plain) << c.escaped;
    }
}

TEST(IrcLineTest, LinesSplitIntoTagsPrefixCommandAndParameters)
{
    // A tag with no '=' and a tag with an empty value both read as an empty string. The trailing
    // parameter after " :" keeps its later colons and spaces.
    const auto line = parse_irc_line(
        R"(@badge-info=;badges=broadcaster/1;display-name=Aki\sB;flag;empty= :aki!aki@aki.tmi.twitch.tv PRIVMSG #aki :hello :) there)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->tags.at("display-name"), "Aki B");
    EXPECT_EQ(line->tags.at("badges"), "broadcaster/1");
    EXPECT_EQ(line->tags.at("flag"), "");
    EXPECT_EQ(line->tags.at("empty"), "");
    EXPECT_EQ(line->prefix, "aki!aki@aki.tmi.twitch.tv");
    EXPECT_EQ(line->command, "PRIVMSG");
    EXPECT_EQ(line->params, (std::vector<std::string> { "#aki", "hello :) there" }));

    const auto ping = parse_irc_line("PING :tmi.twitch.tv");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->prefix.empty());
    EXPECT_EQ(ping->command, "PING");
    EXPECT_EQ(ping->params, (std::vector<std::string> { "tmi.twitch.tv" }));

    // A run of spaces between parameters counts as one separator.
    const auto numeric = parse_irc_line(":tmi.twitch.tv 001 justinfan1   :Welcome, GLHF!");
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->command, "001");
    EXPECT_EQ(numeric->params, (std::vector<std::string> { "justinfan1", "Welcome, GLHF!" }));

    // Lines that hold only tags, only a prefix, or both but no command are rejected.
    for (const char* broken : { "", "@only=tags", ":prefix-only", "@a=b :prefix" }) {
        EXPECT_FALSE(parse_irc_line(broken)) << broken;
    }
}

TEST(IrcLineTest, PrivmsgBecomesAViewerMessage)
{
    struct Case {
        const char* line;
        std::optional<ChatMessage> expected;
    };
    // The fields are display name, text, badge names without versions, login, and an optional
    // message id. A display name that unescapes to spaces falls back to the login.
    const Case cases[] = {
        { "@badges=subscriber/12,moderator/1;display-name=Aki :aki!aki@aki.tmi.twitch.tv PRIVMSG #ch :hi there",
            ChatMessage { "Aki", "hi there", { "subscriber", "moderator" }, "aki" } },
        // A name in Japanese, as Twitch allows for display names.
        { "@badges=;display-name=ゆうき :yuuki!yuuki@yuuki.tmi.twitch.tv PRIVMSG #ch :こんにちは",
            ChatMessage { "ゆうき", "こんにちは", {}, "yuuki" } },
        // No display name: the login from the prefix.
        { ":bob!bob@bob.tmi.twitch.tv PRIVMSG #ch :yo", ChatMessage { "bob", "yo", {}, "bob" } },
        { "@display-name=\\s\\s;id=a-1 :bob!bob@bob PRIVMSG #ch :yo", ChatMessage { "bob", "yo", {}, "bob", "a-1" } },
        // Emotes are cut out by their ranges, counted in code points (not bytes) of the text.
        { "@emotes=25:0-4,12-16/1902:6-10;display-name=K :k!k@k PRIVMSG #ch :Kappa Keepo Kappa nice",
            ChatMessage { "K", "nice", {}, "k" } },
        { "@emotes=25:4-8;display-name=K :k!k@k PRIVMSG #ch :すごい Kappa", ChatMessage { "K", "すごい", {}, "k" } },
        // Only emotes: nothing to hear.
        { "@emotes=25:0-4;display-name=K :k!k@k PRIVMSG #ch :Kappa", std::nullopt },
        // A malformed emotes tag leaves the text whole.
        { "@emotes=25:4-0;display-name=K :k!k@k PRIVMSG #ch :Kappa", ChatMessage { "K", "Kappa", {}, "k" } },
        { "@emotes=garbage;display-name=K :k!k@k PRIVMSG #ch :Kappa", ChatMessage { "K", "Kappa", {}, "k" } },
        { "@emotes=25:0-99999999999999999999;display-name=K :k!k@k PRIVMSG #ch :Kappa",
            ChatMessage { "K", "Kappa", {}, "k" } },
        // "/me waves" arrives as a CTCP action.
        { ":k!k@k PRIVMSG #ch :\x01"
          "ACTION waves\x01",
            ChatMessage { "k", "waves", {}, "k" } },
        { ":k!k@k NOTICE #ch :hi", std::nullopt },
        { ":k!k@k PRIVMSG #ch", std::nullopt },
        // A cheer is a stream event, not a chat line.
        { "@bits=100;display-name=K :k!k@k PRIVMSG #ch :Cheer100 nice", std::nullopt },
        { "@bits=0;display-name=K :k!k@k PRIVMSG #ch :hi", ChatMessage { "K", "hi", {}, "k" } },
    };
    for (const auto& c : cases) {
        const auto line = parse_irc_line(c.line);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(chat_message_from(*line), c.expected) << c.line;
    }
}

TEST(IrcLineTest, StreamEventsAreReadFromUserNoticesAndCheers)
{
    using Kind = StreamEventKind;
    struct Case {
        const char* line;
        std::optional<StreamEvent> expected;
    };
    // The fields are kind, display name, login, id, recipient, count and text. The count is the
    // viewer count, cumulative months, gift count or bits, by kind. An empty display name takes
    // the login, and an unreadable month count gives 1. Emotes leave event text only when an
    // emotes tag marks them, so s2 keeps "Kappa".
    const Case cases[] = {
        { "@display-name=Aki;id=r1;login=aki;msg-id=raid;msg-param-viewerCount=12 :tmi.twitch.tv USERNOTICE #ch",
            StreamEvent { Kind::raid, "Aki", "aki", "r1", {}, 12, "" } },
        { "@display-name=;id=s1;login=bob;msg-id=sub;msg-param-cumulative-months=1 :tmi.twitch.tv USERNOTICE #ch",
            StreamEvent { Kind::subscription, "bob", "bob", "s1", {}, 1, "" } },
        { "@display-name=Bob;id=s2;login=bob;msg-id=resub;msg-param-cumulative-months=7 :tmi.twitch.tv USERNOTICE #ch "
          ":7か月！ Kappa",
            StreamEvent { Kind::subscription, "Bob", "bob", "s2", {}, 7, "7か月！ Kappa" } },
        { "@emotes=25:4-8;display-name=Bob;id=s3;login=bob;msg-id=resub;msg-param-cumulative-months=x "
          ":tmi.twitch.tv USERNOTICE #ch :yay Kappa",
            StreamEvent { Kind::subscription, "Bob", "bob", "s3", {}, 1, "yay" } },
        { "@display-name=Aki;id=g1;login=aki;msg-id=subgift;msg-param-recipient-display-name=ゆうき"
          " :tmi.twitch.tv USERNOTICE #ch",
            StreamEvent { Kind::gift, "Aki", "aki", "g1", "ゆうき", 1, "" } },
        { "@display-name=Aki;id=g2;login=aki;msg-id=submysterygift;msg-param-mass-gift-count=5"
          " :tmi.twitch.tv USERNOTICE #ch",
            StreamEvent { Kind::gift, "Aki", "aki", "g2", {}, 5, "" } },
        // The single gifts of a mystery gift: already counted by it.
        { "@display-name=Aki;id=g3;login=aki;msg-id=subgift;msg-param-community-gift-id=77;"
          "msg-param-recipient-display-name=x :tmi.twitch.tv USERNOTICE #ch",
            std::nullopt },
        { "@bits=250;display-name=Cho;id=c1 :cho!cho@cho PRIVMSG #ch :Cheer250 がんばれ",
            StreamEvent { Kind::cheer, "Cho", "cho", "c1", {}, 250, "Cheer250 がんばれ" } },
        { "@bits=99999999999999999999;display-name=Cho :cho!cho@cho PRIVMSG #ch :x", std::nullopt },
        { "@msg-id=announcement;login=m :tmi.twitch.tv USERNOTICE #ch :hello", std::nullopt },
        { "@msg-id=raid :tmi.twitch.tv USERNOTICE", std::nullopt },
        { ":k!k@k PRIVMSG #ch :hi", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto line = parse_irc_line(c.line);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(stream_event_from(*line), c.expected) << c.line;
    }
}

TEST(IrcLineTest, ModeratorsActionsAreRead)
{
    using Scope = ChatModeration::Scope;
    struct Case {
        const char* line;
        std::optional<ChatModeration> expected;
    };
    // CLEARMSG needs target-msg-id. CLEARCHAT with a user parameter targets that login and without
    // one clears everyone. Neither command is read without a channel.
    const Case cases[] = {
        { "@login=bob;target-msg-id=abc-1 :tmi.twitch.tv CLEARMSG #ch :bad words",
            ChatModeration { Scope::message, "abc-1" } },
        { "@login=bob :tmi.twitch.tv CLEARMSG #ch :bad words", std::nullopt },
        { "@ban-duration=600;target-user-id=3 :tmi.twitch.tv CLEARCHAT #ch :bob", ChatModeration { Scope::viewer, "bob" } },
        { ":tmi.twitch.tv CLEARCHAT #ch", ChatModeration { Scope::everyone, "" } },
        { ":tmi.twitch.tv CLEARCHAT", std::nullopt },
        { ":k!k@k PRIVMSG #ch :hi", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto line = parse_irc_line(c.line);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(chat_moderation_from(*line), c.expected) << c.line;
    }
}

} // namespace
} // namespace brivane
