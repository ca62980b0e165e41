#include "net/connection_overrides.h"

#include <cstdlib>

namespace brivane {

std::vector<std::string> overrides_in_effect(std::initializer_list<const char*> variables)
{
    std::vector<std::string> in_effect;
    for (const char* name : variables) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            in_effect.emplace_back(name);
        }
    }
    return in_effect;
}

std::string override_notice(const std::vector<std::string>& in_effect)
{
    if (in_effect.empty()) {
        return {};
    }
    std::string names;
    for (const std::string& name : in_effect) {
        names += (names.empty() ? "" : "、") + name;
    }
    return "テスト用の接続設定が有効です（" + names + "）。ふだん使う時は設定を外してください。";
}

} // namespace brivane
