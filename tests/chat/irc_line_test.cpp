// Reading the chat server's lines: tags and their escapes, prefixes, parameters, and the viewer
// message a PRIVMSG becomes (names in any script, badges, emotes taken out).

#include "chat/irc_line.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(IrcLineTest, TagValuesAreUnescaped)
{
    struct Case {
        const char* escaped;
        const char* plain;
    };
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

    const auto numeric = parse_irc_line(":tmi.twitch.tv 001 justinfan1   :Welcome, GLHF!");
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->command, "001");
    EXPECT_EQ(numeric->params, (std::vector<std::string> { "justinfan1", "Welcome, GLHF!" }));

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
    const Case cases[] = {
        { "@badges=subscriber/12,moderator/1;display-name=Aki :aki!aki@aki.tmi.twitch.tv PRIVMSG #ch :hi there",
            ChatMessage { "Aki", "hi there", { "subscriber", "moderator" } } },
        // A name in Japanese, as Twitch allows for display names.
        { "@badges=;display-name=ゆうき :yuuki!yuuki@yuuki.tmi.twitch.tv PRIVMSG #ch :こんにちは",
            ChatMessage { "ゆうき", "こんにちは", {} } },
        // No display name: the login from the prefix.
        { ":bob!bob@bob.tmi.twitch.tv PRIVMSG #ch :yo", ChatMessage { "bob", "yo", {} } },
        { "@display-name=\\s\\s :bob!bob@bob PRIVMSG #ch :yo", ChatMessage { "bob", "yo", {} } },
        // Emotes are cut out by their ranges, counted in code points (not bytes) of the text.
        { "@emotes=25:0-4,12-16/1902:6-10;display-name=K :k!k@k PRIVMSG #ch :Kappa Keepo Kappa nice",
            ChatMessage { "K", "nice", {} } },
        { "@emotes=25:4-8;display-name=K :k!k@k PRIVMSG #ch :すごい Kappa", ChatMessage { "K", "すごい", {} } },
        // Only emotes: nothing to hear.
        { "@emotes=25:0-4;display-name=K :k!k@k PRIVMSG #ch :Kappa", std::nullopt },
        // A malformed emotes tag leaves the text whole.
        { "@emotes=25:4-0;display-name=K :k!k@k PRIVMSG #ch :Kappa", ChatMessage { "K", "Kappa", {} } },
        { "@emotes=garbage;display-name=K :k!k@k PRIVMSG #ch :Kappa", ChatMessage { "K", "Kappa", {} } },
        { "@emotes=25:0-99999999999999999999;display-name=K :k!k@k PRIVMSG #ch :Kappa",
            ChatMessage { "K", "Kappa", {} } },
        // "/me waves" arrives as a CTCP action.
        { ":k!k@k PRIVMSG #ch :\x01"
          "ACTION waves\x01",
            ChatMessage { "k", "waves", {} } },
        { ":k!k@k NOTICE #ch :hi", std::nullopt },
        { ":k!k@k PRIVMSG #ch", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto line = parse_irc_line(c.line);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(chat_message_from(*line), c.expected) << c.line;
    }
}

} // namespace
} // namespace brivane
