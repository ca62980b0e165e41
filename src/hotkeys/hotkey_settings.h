#pragma once
// The `hotkeys` section that both stacks' settings files carry: three key combinations as text
// ("Ctrl+Shift+M"), each empty when that hotkey is off. A text that names no usable combination
// reads as empty for that field alone.

#include "common/converters.h"

#include <string>
#include <string_view>
#include <vector>

namespace brivane {

inline constexpr std::size_t MAX_HOTKEY_TEXT = 64;

// Global key combinations as text ("Ctrl+Shift+M"); empty: that hotkey is off.
struct HotkeySettings {
    std::string mute_toggle;
    std::string push_to_talk;
    std::string look_now;

    friend bool operator==(const HotkeySettings&, const HotkeySettings&) = default;
};

// Empty (off) or exactly one combination that parse_hotkey accepts.
[[nodiscard]] bool is_hotkey_text(std::string_view text);

// The section as read from a settings file (never fails) and as written to one.
[[nodiscard]] HotkeySettings read_hotkey_settings(const Json& section);
[[nodiscard]] Json write_hotkey_settings(const HotkeySettings& hotkeys);

// One log line for each hotkey of a settings file's `hotkeys` section that is written but cannot
// be used (and therefore reads as off), e.g. "Hotkey push_to_talk "Ctrl+" ignored: the hotkey
// names no key".
[[nodiscard]] std::vector<std::string> refused_hotkey_notices(const Json& settings_file);

} // namespace brivane
