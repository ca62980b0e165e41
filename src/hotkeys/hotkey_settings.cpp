#include "hotkeys/hotkey_settings.h"

#include "common/text.h"
#include "hotkeys/hotkey_sequence.h"

namespace brivane {

bool is_hotkey_text(std::string_view text)
{
    return trim_white_space(text).empty() || parse_hotkey(text).has_value();
}

std::vector<std::string> refused_hotkey_notices(const Json& settings_file)
{
    struct Probe {
        std::string mute_toggle;
        std::string push_to_talk;
        std::string look_now;
    };
    std::vector<std::string> notices;
    const Json& section = settings_section(settings_file, "hotkeys");
    for (const SettingsField<Probe>& field : hotkey_fields<Probe>()) {
        const Json& value = json_field(section, field.key);
        if (!value.is_string() || trim_white_space(value.get_ref<const std::string&>()).empty()) {
            continue;
        }
        const auto& rule = std::get<TextField<Probe>>(field.kind).rule;
        if (!read_text_field(value, {}, rule).empty()) {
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
