#include "gemini/gemini_instructions.h"

#include "common/text.h"

#include <algorithm>

namespace brivane::gemini {

namespace {

std::string memory_text(std::string_view memory_context)
{
    std::string memory = trim_white_space(memory_context);
    return memory.empty() ? std::string(EMPTY_MEMORY_TEXT) : memory;
}

std::string_view length_target(int level)
{
    if (level < 25) {
        return "一言～1文（15～45文字程度）";
    }
    if (level < 50) {
        return "1文（30～70文字程度）";
    }
    if (level < 75) {
        return "1～2文（50～100文字程度）";
    }
    if (level < 90) {
        return "2文（70～130文字程度）";
    }
    return "2～3文（100～180文字程度）";
}

} // namespace

std::string_view character_description(std::string_view key)
{
    for (const auto& preset : CHARACTER_PRESETS) {
        if (preset.key == key) {
            return preset.text;
        }
    }
    return CHARACTER_PRESETS.front().text;
}

bool is_character_preset(std::string_view key)
{
    return std::any_of(CHARACTER_PRESETS.begin(), CHARACTER_PRESETS.end(),
        [key](const PresetText& preset) { return preset.key == key; });
}

std::string response_length_guidance(int level)
{
    const int clamped = std::clamp(level, 0, 100);
    std::string line = "発話の長さレベル: " + std::to_string(clamped) + "/100。通常は";
    line += length_target(clamped);
    line += "を長くなりすぎないための目安・上限として使い、単純な反応は短く、質問への返答や重要な場面は自然に必要な長さ"
            "まで"
            "話してください。この目安を理由に文の途中で切ったり、価値のない説明を足したりしないでください。";
    return line;
}

bool is_gemini_builtin_prompt(std::string_view prompt)
{
    return std::any_of(GEMINI_BUILTIN_PROMPT_PREFIXES.begin(), GEMINI_BUILTIN_PROMPT_PREFIXES.end(),
        [prompt](std::string_view prefix) { return prompt.starts_with(prefix); });
}

std::string build_instructions(std::string_view base_prompt, std::string_view character_preset, int speech_level,
    int roast_intensity, int response_length_level, std::string_view memory_context)
{
    std::string text = trim_white_space(base_prompt);
    text += "\n\n";
    text += "必ず自然な日本語で、場面に合う長さで返答してください。\n";
    text.append(GEMINI_RESPONSE_LENGTH_GUIDANCE).append("\n");
    text += response_length_guidance(response_length_level) + "\n";
    text.append(GEMINI_CURRENT_FRAME_GUIDANCE).append("\n");
    text.append(GEMINI_HUMOR_GUIDANCE).append("\n");
    text.append(GEMINI_HUMOR_PRECISION_GUIDANCE).append("\n");
    text += "[このセッションの補助設定]\n";
    text.append("キャラクター: ").append(character_description(character_preset)).append("\n");
    text += "発言量レベル: " + std::to_string(std::clamp(speech_level, 0, 100)) + "/100。通常時は沈黙を優先する。\n";
    text += "ユーモア強度: " + std::to_string(std::clamp(roast_intensity, 0, 100))
        + "/100。数値は冗談の明るさやリアクション量だけを変え、悪口・人格否定・不快な煽りを強くしてはいけない。\n";
    text += "ツッコミはプレイヤー本人ではなく、ゲーム内の状況だけに向ける。笑える言い方が難しい時は、やさしい応援か沈黙"
            "を選ぶ。\n";
    text += "画面画像は、ユーザーの質問や価値のある自発コメントの判断材料として使う。\n";
    text += "画像を受け取っただけで説明を始めない。コメント価値がなければ短く黙る。\n";
    text += "[セッションメモ]\n";
    text += memory_text(memory_context);
    return text;
}

std::string build_observation_instruction(
    std::string_view memory_context, bool periodic, int response_length_level, int roast_intensity)
{
    std::string text(periodic ? PERIODIC_OBSERVATION_OPENING : SCREEN_CHANGE_OBSERVATION_OPENING);
    text += "\n";
    text.append(GEMINI_RESPONSE_LENGTH_GUIDANCE).append("\n");
    text += response_length_guidance(response_length_level) + "\n";
    text.append(GEMINI_CURRENT_FRAME_GUIDANCE).append("\n");
    text.append(GEMINI_RUNTIME_HUMOR_GUIDANCE).append("\n");
    text.append(periodic ? PERIODIC_OBSERVATION_CLOSING : SCREEN_CHANGE_OBSERVATION_CLOSING).append("\n");
    text += "ユーモア強度: " + std::to_string(roast_intensity) + "/100（明るさだけを変え、悪口や人格否定は常に禁止）\n";
    text += "セッションメモ:\n";
    text += memory_text(memory_context);
    return text;
}

} // namespace brivane::gemini
