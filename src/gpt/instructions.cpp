#include "gpt/instructions.h"

#include "common/text.h"

#include <algorithm>

namespace brivane::gpt {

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

std::string build_instructions(std::string_view base_prompt, std::string_view character_preset, int speech_level,
    int roast_intensity, std::string_view memory_context)
{
    std::string memory = trim_white_space(memory_context);
    if (memory.empty()) {
        memory = EMPTY_MEMORY_TEXT;
    }
    std::string text = trim_white_space(base_prompt);
    text += "\n\n[このセッションの補助設定]\n";
    text += "キャラクター: ";
    text += character_description(character_preset);
    text += "\n発言量レベル: " + std::to_string(std::clamp(speech_level, 0, 100)) + "/100。通常時は沈黙を優先する。\n";
    text += "ツッコミ強度: " + std::to_string(std::clamp(roast_intensity, 0, 100)) + "/100。根拠のない攻撃は禁止。\n";
    text += "画面画像は、ユーザーの質問や価値のある自発コメントの判断材料として使う。\n";
    text += "画像を受け取っただけで説明を始めない。コメント価値がなければ短く黙る。\n";
    text += "[セッションメモ]\n";
    text += memory;
    return text;
}

} // namespace brivane::gpt
