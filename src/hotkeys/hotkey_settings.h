#pragma once
// The `hotkeys` section that both stacks' settings files carry: three key combinations as text
// ("Ctrl+Shift+M"), each empty when that hotkey is off. A text that names no usable combination
// reads as empty for that field alone.

#include "common/settings_fields.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

inline constexpr std::size_t MAX_HOTKEY_TEXT = 64;

// Empty (off) or exactly one combination that parse_hotkey accepts.
[[nodiscard]] bool is_hotkey_text(std::string_view text);

template <class Record> constexpr std::array<SettingsField<Record>, 3> hotkey_fields()
{
    const TextRule rule { .maximum = MAX_HOTKEY_TEXT, .accept = is_hotkey_text };
    return { {
        text_field("mute_toggle", &Record::mute_toggle, rule),
        text_field("push_to_talk", &Record::push_to_talk, rule),
        text_field("look_now", &Record::look_now, rule),
    } };
}

// One log line for each hotkey of a settings file's `hotkeys` section that is written but cannot
// be used (and therefore reads as off), e.g. "Hotkey push_to_talk "Ctrl+" ignored: the hotkey
// names no key".
[[nodiscard]] std::vector<std::string> refused_hotkey_notices(const Json& settings_file);

} // namespace brivane
