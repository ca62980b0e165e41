// How transcript events become subtitle lines: replies growing piece by piece, settled by their
// final text, cut where the player barged in, and the player's own lines.

#include "overlay/subtitle_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivane {
namespace {

// Runs events written as "start", "delta:<text>", "final:<text>", "cut", "user:<text>" and
// returns the lines the page would receive, as "<id> <role> <text> [done]".
std::vector<std::string> run(SubtitleFeed& feed, const std::vector<std::string>& events)
{
    std::vector<std::string> shown;
    for (const std::string& event : events) {
        const auto colon = event.find(':');
        const std::string kind = event.substr(0, colon);
        const QString text = colon == std::string::npos ? QString() : QString::fromStdString(event.substr(colon + 1));
        std::optional<SubtitleLine> line;
        if (kind == "start") {
            line = feed.reply_started();
        } else if (kind == "delta") {
            line = feed.assistant_delta(text);
        } else if (kind == "final") {
            line = feed.assistant_final(text);
        } else if (kind == "cut") {
            line = feed.reply_cut();
        } else if (kind == "user") {
            line = feed.user_line(text);
        }
        if (line) {
            shown.push_back(std::to_string(line->id) + " " + line->role.toStdString() + " " + line->text.toStdString()
                + (line->done ? " [done]" : ""));
        }
    }
    return shown;
}

TEST(SubtitleFeedTest, EventsBecomeLines)
{
    struct Case {
        const char* name;
        std::vector<std::string> events;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        { "a reply grows and is settled by its final text",
            { "start", "delta:ナイス", "delta:ジャンプ", "final: ナイスジャンプ！ " },
            { "1 assistant ナイス", "1 assistant ナイスジャンプ", "1 assistant ナイスジャンプ！ [done]" } },
        { "a cut reply ends where it was cut; its late pieces and final text are dropped",
            { "start", "delta:それは", "cut", "delta:ちがう", "final:それはちがう", "start", "delta:了解" },
            { "1 assistant それは", "1 assistant それは [done]", "2 assistant 了解" } },
        { "the next reply closes a line that never got its final text", { "delta:あ", "start", "delta:い" },
            { "1 assistant あ", "1 assistant あ [done]", "2 assistant い" } },
        { "a final text without pieces is a line of its own", { "start", "final:よし" },
            { "1 assistant よし [done]" } },
        { "the player's words are whole lines; blank ones are skipped", { "user:  見て  ", "user:   ", "delta:うん" },
            { "1 user 見て [done]", "2 assistant うん" } },
        { "a cut with nothing playing changes nothing on the page", { "cut", "delta:x", "start", "delta:y" },
            { "1 assistant y" } },
    };
    for (const auto& c : cases) {
        SubtitleFeed feed;
        EXPECT_EQ(run(feed, c.events), c.shown) << c.name;
    }
}

TEST(SubtitleFeedTest, ALongReplyKeepsItsNewestWordsWithoutSplittingACharacter)
{
    SubtitleFeed feed;
    const QString piece = QString::fromUtf8("😀"); // two UTF-16 units
    for (int i = 0; i < SubtitleFeed::MAX_LINE_CHARACTERS + 10; ++i) {
        (void)feed.assistant_delta(piece);
    }
    const auto line = feed.assistant_delta(QStringLiteral("end"));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.toStdU32String().size(), static_cast<std::size_t>(SubtitleFeed::MAX_LINE_CHARACTERS));
    EXPECT_TRUE(line->text.endsWith(QStringLiteral("end")));
    EXPECT_TRUE(line->text.front().isHighSurrogate());
    EXPECT_EQ(feed.open_line(), line);
}

} // namespace
} // namespace brivane
