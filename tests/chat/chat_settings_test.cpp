// chat.json: defaults, each field's rule (a channel is a Twitch login or nothing), the file
// written in one step; and the channel names a player may type.

#include "chat/blocked_words.h"
#include "chat/chat_channel.h"
#include "chat/chat_settings.h"

#include "common/atomic_file.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace brivane {
namespace {

// Checks how chat settings are read from stored JSON and written back. from_dict builds a
// ChatSettings from any JSON value by applying one rule per field, and falls back to defaults for
// missing or unusable values. ChatStore saves in one step through a temporary file, and load
// returns defaults when the file is missing or damaged. normalised_channel and twitch_chat_url
// decide which typed channels and server addresses are accepted. Each case prints its input on
// failure.
TEST(ChatSettingsTest, FieldsAreReadThroughTheirRules)
{
    // The four expected fields are enabled, channel, batch_seconds and min_viewer_badge, in the
    // order the saved file also lists them.
    struct Case {
        const char* stored;
        ChatSettings expected;
    };
    // batch_seconds defaults to 20 and is held within 5..600, so 1 becomes 5 and 100000 becomes
    // 600. A top-level array such as [1] gives the defaults. A channel with a space, with CR LF or
    // with 26 letters becomes empty. The strings "yes" and "30" are still read as true and 30. An
    // unknown badge such as "vip" falls back to "anyone".
    const Case cases[] = {
        { "{}", { false, "", 20, "anyone" } },
        { "[1]", { false, "", 20, "anyone" } },
        { R"({"enabled":true,"channel":"my_chan","batch_seconds":45,"min_viewer_badge":"moderators"})",
            { true, "my_chan", 45, "moderators" } },
        { R"({"channel":"  MyChan ","min_viewer_badge":"Subscribers"})", { false, "mychan", 20, "subscribers" } },
        { R"({"channel":"a b","batch_seconds":1})", { false, "", 5, "anyone" } },
        { R"({"channel":"x\r\nJOIN #other","batch_seconds":100000})", { false, "", 600, "anyone" } },
        { R"({"channel":"abcdefghijklmnopqrstuvwxyz","min_viewer_badge":"vip"})", { false, "", 20, "anyone" } },
        { R"({"channel":7,"enabled":"yes","batch_seconds":"30"})", { true, "", 30, "anyone" } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChatSettings::from_dict(Json::parse(c.stored)), c.expected) << c.stored;
    }
}

TEST(ChatSettingsTest, BlockedWordsAndEventSwitchesAreOptionalAndTidied)
{
    // Settings saved without the blocked-word and event keys still load, with an empty list and
    // the default switches.
    const ChatSettings older = ChatSettings::from_dict(Json::parse(R"({"enabled":true,"channel":"aki"})"));
    EXPECT_TRUE(older.blocked_words.empty());
    EXPECT_EQ(older.event_switches(), StreamEventSwitches {}) << "every kind is heard by default";

    struct Case {
        std::string stored;
        std::vector<std::string> words;
    };
    // One word five characters over the limit is expected to be cut to MAX_BLOCKED_WORD_CHARS, not
    // dropped.
    const std::string long_word(MAX_BLOCKED_WORD_CHARS + 5, 'w');
    // A string in place of a list yields no words. List entries are trimmed, inner runs of spaces
    // become one space, and empty or non-string entries are dropped. The full-width copy of
    // "spoiler" is dropped as a duplicate.
    const Case cases[] = {
        { R"({"blocked_words":"ネタバレ"})", {} },
        { R"({"blocked_words":[" ネタバレ ", "", 7, null, "spoiler", "ＳＰＯＩＬＥＲ", "a  b"]})",
            { "ネタバレ", "spoiler", "a b" } },
        { R"({"blocked_words":[")" + long_word + R"("]})", { std::string(MAX_BLOCKED_WORD_CHARS, 'w') } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChatSettings::from_dict(Json::parse(c.stored)).blocked_words, c.words) << c.stored;
    }
    // This builds ten more words than the cap allows; only MAX_BLOCKED_WORDS are kept.
    Json many = Json::array();
    for (std::size_t i = 0; i < MAX_BLOCKED_WORDS + 10; ++i) {
        many.push_back("w" + std::to_string(i));
    }
    EXPECT_EQ(ChatSettings::from_dict(Json { { "blocked_words", many } }).blocked_words.size(), MAX_BLOCKED_WORDS);

    // Only three switches are given, so the unnamed fourth keeps its default of true.
    const ChatSettings switches = ChatSettings::from_dict(
        Json::parse(R"({"react_to_raids":false,"react_to_subscriptions":true,"react_to_gifts":false})"));
    EXPECT_EQ(switches.event_switches(), (StreamEventSwitches { false, true, false, true }));

    // blocked_words_from splits on ASCII, full-width and ideographic commas and on line breaks,
    // trims each piece and drops empty ones. The full-width piece is kept as typed.
    EXPECT_EQ(blocked_words_from("ネタバレ、spoiler,  bad guy ，\nｎｇ\r\n、、"),
        (std::vector<std::string> { "ネタバレ", "spoiler", "bad guy", "ｎｇ" }));
}

TEST(ChatSettingsTest, StoreWritesTheFileWholeAndReadsItBack)
{
    // Using a per-process directory keeps concurrent runs apart. Clearing it first stops a
    // leftover file from changing the first load.
    const auto root = std::filesystem::temp_directory_path() / ("brivane-chat-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const ChatStore store(root);
    EXPECT_EQ(store.load(), ChatSettings {});

    const ChatSettings saved { true, "aki", 30, "subscribers", true, false, true, false, { "ネタバレ", "spoiler" } };
    store.save(saved);
    std::ifstream file(root / "chat.json");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The exact text fixes the key order, the two-space indent and the final newline.
    EXPECT_EQ(text,
        "{\n  \"enabled\": true,\n  \"channel\": \"aki\",\n  \"batch_seconds\": 30,\n"
        "  \"min_viewer_badge\": \"subscribers\",\n  \"react_to_raids\": true,\n  \"react_to_subscriptions\": false,\n"
        "  \"react_to_gifts\": true,\n  \"react_to_cheers\": false,\n"
        "  \"blocked_words\": [\n    \"ネタバレ\",\n    \"spoiler\"\n  ]\n}\n");
    // No temporary file may remain after a save.
    EXPECT_FALSE(std::filesystem::exists(root / "chat.json.tmp"));
    EXPECT_EQ(store.load(), saved);

    // Unparseable content loads like a missing file.
    std::ofstream(root / "chat.json") << "{ damaged";
    EXPECT_EQ(store.load(), ChatSettings {});

    std::filesystem::remove(root / "chat.json");
    // A non-empty directory now stands where chat.json goes, so the save cannot replace it and
    // must throw FileError.
    std::filesystem::create_directories(root / "chat.json" / "x");
    EXPECT_THROW(store.save({}), FileError);
    std::filesystem::remove_all(root);
}

// A bare name, one with a leading '#', or a channel URL gives the lowercased login. Exactly 25
// characters pass and 26 fail. Non-ASCII characters, spaces, commas and line breaks give nothing.
TEST(ChatChannelTest, TypedNamesBecomeLoginsOrNothing)
{
    struct Case {
        const char* typed;
        std::optional<std::string> login;
    };
    const Case cases[] = {
        { "aki", "aki" },
        { " #Aki_99 ", "aki_99" },
        { "https://www.twitch.tv/SomeOne/", "someone" },
        { "twitch.tv/someone", "someone" },
        { "", std::nullopt },
        { "#", std::nullopt },
        { "a b", std::nullopt },
        { "aki\r\nPRIVMSG #x :hi", std::nullopt },
        { "aki,other", std::nullopt },
        { "ゆうき", std::nullopt },
        { "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxy" },
        { "abcdefghijklmnopqrstuvwxyz", std::nullopt },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalised_channel(c.typed), c.login) << c.typed;
    }
}

// An unset or empty variable gives the default wss address, and any wss address is kept. Plain ws
// is kept only for loopback hosts. Everything else gives an empty string.
TEST(ChatChannelTest, TheServerAddressIsTlsOrLoopback)
{
    struct Case {
        const char* override_url;
        const char* expected;
    };
    const Case cases[] = {
        { nullptr, "wss://irc-ws.chat.twitch.tv:443" },
        { "", "wss://irc-ws.chat.twitch.tv:443" },
        { "wss://localhost:4443", "wss://localhost:4443" },
        { "wss://chat.example.net", "wss://chat.example.net" },
        { "ws://127.0.0.1:8080", "ws://127.0.0.1:8080" },
        { "ws://[::1]:8080", "ws://[::1]:8080" },
        { "ws://localhost:8080", "ws://localhost:8080" },
        { "ws://chat.example.net", "" },
        { "http://localhost", "" },
        { "not a url", "" },
    };
    for (const auto& c : cases) {
        const test::ScopedEnvironment env("BRIVANE_TEST_CHAT_URL", c.override_url);
        EXPECT_EQ(twitch_chat_url("BRIVANE_TEST_CHAT_URL"), c.expected)
            << (c.override_url ? c.override_url : "(unset)");
    }
}

} // namespace
} // namespace brivane
