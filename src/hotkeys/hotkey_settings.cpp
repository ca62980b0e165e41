#include "hotkeys/hotkey_settings.h"

#include "common/settings_fields.h"
#include "common/text.h"
#include "hotkeys/hotkey_sequence.h"

#include <array>

namespace brivane {

namespace {

constexpr TextRule HOTKEY_RULE { .maximum = MAX_HOTKEY_TEXT, .accept = is_hotkey_text };

constexpr std::array<SettingsField<HotkeySettings>, 3> HOTKEY_FIELDS { {
    text_field("mute_toggle", &HotkeySettings::mute_toggle, HOTKEY_RULE),
    text_field("push_to_talk", &HotkeySettings::push_to_talk, HOTKEY_RULE),
    text_field("look_now", &HotkeySettings::look_now, HOTKEY_RULE),
} };

} // namespace

bool is_hotkey_text(std::string_view text)
{
    return trim_white_space(text).empty() || parse_hotkey(text).has_value();
}

HotkeySettings read_hotkey_settings(const Json& section)
{
    return read_fields<HotkeySettings>(section, HOTKEY_FIELDS);
}

Json write_hotkey_settings(const HotkeySettings& hotkeys)
{
    return write_fields(hotkeys, HOTKEY_FIELDS);
}

std::vector<std::string> refused_hotkey_notices(const Json& settings_file)
{
    std::vector<std::string> notices;
    const Json& section = settings_section(settings_file, "hotkeys");
    for (const SettingsField<HotkeySettings>& field : HOTKEY_FIELDS) {
        const Json& value = json_field(section, field.key);
        if (!value.is_string() || trim_white_space(value.get_ref<const std::string&>()).empty()) {
            continue;
        }
        if (!read_text_field(value, {}, HOTKEY_RULE).empty()) {
            continue;
        }
        const std::string& text = value.get_ref<const std::string&>();
        std::string error;
        if (parse_hotkey(text, &error)) {
            error = "the text is too long";
        }
        notices.push_back("Hotkey " + std::string(field.key) + " \"" + text + "\" ignored: " + error);
    }
    return notices;
}

} // namespace brivane
