#include "common/settings_fields.h"

#include "common/text.h"

#include <algorithm>

namespace brivane {

std::string read_text_field(const Json& value, std::string_view default_value, const TextRule& rule)
{
    const std::string_view fallback = rule.fallback.empty() ? default_value : rule.fallback;
    std::string text = _as_text(value, fallback, rule.maximum);
    if (rule.lower_case) {
        text = ascii_lower(text);
    }
    const bool allowed
        = rule.allowed.empty() || std::find(rule.allowed.begin(), rule.allowed.end(), text) != rule.allowed.end();
    if (!allowed || (rule.accept != nullptr && !rule.accept(text))) {
        return std::string(fallback);
    }
    return text;
}

const Json& settings_section(const Json& data, std::string_view key)
{
    static const Json empty = Json::object();
    const Json& value = json_field(data, key);
    return value.is_object() ? value : empty;
}

} // namespace brivane
