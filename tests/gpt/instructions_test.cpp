#include "common/atomic_file.h"
#include "common/text.h"
#include "gpt/instructions.h"

#include <gtest/gtest.h>

#include <string>

namespace brivane::gpt {
namespace {

std::string golden(const char* name)
{
    std::string bytes;
    EXPECT_TRUE(read_whole_file(std::string(BRIVANE_TEST_DATA_DIR) + "/" + name, bytes)) << name;
    return bytes;
}

std::size_t count(std::string_view text, std::string_view part)
{
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) {
        ++n;
    }
    return n;
}

TEST(GptInstructions, DefaultPromptShape)
{
    EXPECT_EQ(code_point_count(DEFAULT_SYSTEM_PROMPT), 720u);
    EXPECT_EQ(count(DEFAULT_SYSTEM_PROMPT, "\n\n") + 1, 29u);
    EXPECT_EQ(count(DEFAULT_SYSTEM_PROMPT, "\n"), 2 * 28u + 2); // paragraphs 19 and 20 hold two lines
    EXPECT_TRUE(DEFAULT_SYSTEM_PROMPT.starts_with("あなたはゲーム配信者の相棒として"));
    EXPECT_TRUE(DEFAULT_SYSTEM_PROMPT.ends_with("「回復しろって！なんで行くんだよ！」"));
    EXPECT_NE(DEFAULT_SYSTEM_PROMPT.find("1\xEF\xBD\x9E"
                                         "2文"),
        std::string_view::npos); // full-width tilde
    EXPECT_NE(DEFAULT_SYSTEM_PROMPT.find("\n\n重要\xEF\xBC\x9A\n\n"), std::string_view::npos); // full-width colon
}

TEST(GptInstructions, ComposedTextMatchesGolden)
{
    // Levels out of range, a preset other than the fallback, a memo with blanks around it.
    const std::string text = build_instructions(
        DEFAULT_SYSTEM_PROMPT, "calm_coach", 140, -5, "  \n- 10秒前: 敵を倒した\n- 5秒前: 回復した\n ");
    EXPECT_EQ(text, golden("instructions_default_prompt.txt"));
}

TEST(GptInstructions, EdgeCases)
{
    const std::string session_block = "[このセッションの補助設定]\nキャラクター: ";

    const std::string empty = build_instructions("", "gaming_friend", 50, 55);
    EXPECT_TRUE(empty.starts_with("\n\n" + session_block)) << empty;
    EXPECT_TRUE(empty.ends_with("[セッションメモ]\nまだ記録はありません。"));

    const std::string padded = build_instructions("\n\n  自作の指示  \n\n", "gaming_friend", 50, 55, " \n\xE3\x80\x80");
    EXPECT_TRUE(padded.starts_with("自作の指示\n\n" + session_block)) << padded;
    EXPECT_TRUE(padded.ends_with("\nまだ記録はありません。"));

    const std::string unknown = build_instructions("p", "tsundere", 0, 100);
    EXPECT_NE(
        unknown.find(std::string("キャラクター: ") + std::string(CHARACTER_PRESETS[0].text) + "\n"), std::string::npos);
    EXPECT_NE(unknown.find("発言量レベル: 0/100。"), std::string::npos);
    EXPECT_NE(unknown.find("ツッコミ強度: 100/100。"), std::string::npos);
}

} // namespace
} // namespace brivane::gpt
