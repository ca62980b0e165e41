/*
 * Checks the instruction text builders: the length guidance line for each band of levels, which
 * prompts count as built in, and whole system and observation instructions. Each is compared with
 * golden files or with one another.
 */
#include "common/atomic_file.h"
#include "gemini/gemini_instructions.h"
#include "gpt/instructions.h"

#include <gtest/gtest.h>

#include <string>

namespace brivane::gemini {
namespace {

std::string golden(const char* name)
{
    std::string bytes;
    // The name is joined to the data folder with a slash; a failed read records a failure and
    // gives an empty string.
    EXPECT_TRUE(read_whole_file(std::string(BRIVANE_TEST_DATA_DIR) + "/" + name, bytes)) << name;
    return bytes;
}

TEST(GeminiInstructions, LengthLineByLevel)
{
    // One target per band: 0–24, 25–49, 50–74, 75–89, and 90 upward.
    const std::string targets[] = {
        "一言～1文（15～45文字程度）",
        "1文（30～70文字程度）",
        "1～2文（50～100文字程度）",
        "2文（70～130文字程度）",
        "2～3文（100～180文字程度）",
    };
    struct Case {
        int level;
        int shown;
        int target;
    };
    // The level is clamped to 0–100 before it is shown and banded. -3 shows as 0 and uses the
    // first target; 130 shows as 100 and uses the last. Each band edge is checked on both sides.
    const Case cases[] = {
        { -3, 0, 0 },
        { 24, 24, 0 },
        { 25, 25, 1 },
        { 49, 49, 1 },
        { 50, 50, 2 },
        { 74, 74, 2 },
        { 75, 75, 3 },
        { 89, 89, 3 },
        { 90, 90, 4 },
        { 130, 100, 4 },
    };
    for (const auto& c : cases) {
        const std::string expected = "発話の長さレベル: " + std::to_string(c.shown) + "/100。通常は" + targets[c.target]
            + "を長くなりすぎないための目安・上限として使い、単純な反応は短く、質問への返答や重要な場面は自然に必要な長"
              "さま"
              "で話してください。この目安を理由に文の途中で切ったり、価値のない説明を足したりしないでください。";
        EXPECT_EQ(response_length_guidance(c.level), expected) << c.level;
    }
}

TEST(GeminiInstructions, BuiltInPrompts)
{
    struct Case {
        std::string prompt;
        bool builtin;
    };
    // The gpt default and two other texts count as built in. The gemini default does not, nor does
    // an empty text. A known text with a leading space or its end cut off does not count either,
    // so no trimming or prefix matching takes place.
    const Case cases[] = {
        { std::string(gpt::DEFAULT_SYSTEM_PROMPT), true },
        { "あなたはゲーム実況をするAIです。", true },
        { "あなたはゲーム配信者の相棒として、好きに話して", true },
        { std::string(GEMINI_DEFAULT_SYSTEM_PROMPT), false },
        { "", false },
        { " あなたはゲーム実況をするAIです。", false },
        { "あなたはゲーム実況をするAI", false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_gemini_builtin_prompt(c.prompt), c.builtin) << c.prompt;
    }
}

TEST(GeminiInstructions, SystemInstructionMatchesGolden)
{
    // The prompt is wrapped in blank lines and spaces, so the golden comparison also covers how
    // the builder treats them.
    const std::string base = "\n\n  " + std::string(GEMINI_DEFAULT_SYSTEM_PROMPT) + "  \n";
    // Two of the levels lie outside 0–100.
    EXPECT_EQ(build_instructions(base, "natural_goof", 150, -1, 60), golden("system_instruction.txt"));
}

TEST(GeminiInstructions, SystemInstructionEdgeCases)
{
    // With an empty prompt the text starts with two newlines before the fixed language line. With
    // no notes, the memo section ends the text with its no-record line.
    const std::string empty = build_instructions("", "gaming_friend", 60, 55);
    EXPECT_TRUE(empty.starts_with("\n\n必ず自然な日本語で、場面に合う長さで返答してください。\n"))
        << empty.substr(0, 80);
    EXPECT_TRUE(empty.ends_with("\n[セッションメモ]\nまだ記録はありません。"));
    // With no response length level given, the guidance line for 60 must appear.
    EXPECT_NE(empty.find(response_length_guidance(60) + "\n"), std::string::npos);

    // An unknown preset falls back to the first entry of CHARACTER_PRESETS, and notes of spaces
    // only count as none.
    const std::string unknown = build_instructions("p", "tsundere", 10, 20, 60, "  ");
    EXPECT_NE(unknown.find("キャラクター: " + std::string(CHARACTER_PRESETS[0].text) + "\n"), std::string::npos);
    EXPECT_TRUE(unknown.ends_with("まだ記録はありません。"));
}

TEST(GeminiInstructions, ObservationInstructionsMatchGolden)
{
    // A periodic call with notes and a screen-change call with blank notes, each checked against
    // its golden file.
    EXPECT_EQ(build_observation_instruction("直近の出来事:\n- 12秒前: ボス戦が始まった\n\n", true, 80, 70),
        golden("observation_periodic.txt"));
    EXPECT_EQ(build_observation_instruction("   ", false, 10, 30), golden("observation_screen_change.txt"));
}

TEST(GeminiInstructions, PeriodicAndScreenChangeDifferOnlyInOpeningAndClosing)
{
    const std::string periodic = build_observation_instruction("メモ", true, 60, 55);
    std::string screen_change = build_observation_instruction("メモ", false, 60, 55);
    // This replace assumes the screen-change text begins with its opening. Once both ends are
    // swapped for the periodic ones, the text must equal the periodic one, so the flag changes
    // nothing else.
    screen_change.replace(0, SCREEN_CHANGE_OBSERVATION_OPENING.size(), PERIODIC_OBSERVATION_OPENING);
    const auto closing = screen_change.find(SCREEN_CHANGE_OBSERVATION_CLOSING);
    ASSERT_NE(closing, std::string::npos);
    screen_change.replace(closing, SCREEN_CHANGE_OBSERVATION_CLOSING.size(), PERIODIC_OBSERVATION_CLOSING);
    EXPECT_EQ(screen_change, periodic);
}

} // namespace
} // namespace brivane::gemini
