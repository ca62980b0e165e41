#include "common/json_text.h"

#include <cstddef>
#include <limits>
#include <map>
#include <string>

namespace brivane {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether `token` is a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token)
{
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && is_digit(token[i])) {
            ++i;
        }
        return i > start;
    };
    if (i < token.size() && token[i] == '-') {
        ++i;
    }
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits()) {
            return false;
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return false;
        }
    }
    return i == token.size();
}

bool is_number_character(char c)
{
    return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

} // namespace

std::optional<Json> parse_json_text(std::string_view text)
{
    // nlohmann's parser refuses a whole document over one number that overflows a double. Such
    // numbers are found first (outside strings, in document order) and written as 0; while the
    // document is parsed, the number values are counted and those become ±infinity again. In a
    // valid document every number token is one value, so the counts agree; in an invalid one the
    // parse fails whatever was replaced.
    std::string patched;
    std::map<std::size_t, bool> overflowing; // number ordinal -> negative
    std::size_t ordinal = 0;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (!is_digit(c) && c != '-') {
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_number_character(text[end])) {
            ++end;
        }
        const std::string_view token = text.substr(i, end - i);
        if (is_json_number(token)) {
            // A well-formed number that nlohmann still refuses is one that overflows.
            if (Json::parse(token, nullptr, false).is_discarded()) {
                overflowing.emplace(ordinal, token.front() == '-');
                patched.append(text.substr(copied, i - copied)).append("0");
                copied = end;
            }
            ++ordinal;
        }
        i = end - 1;
    }

    Json::parser_callback_t restore = nullptr;
    std::size_t seen = 0;
    if (!overflowing.empty()) {
        patched.append(text.substr(copied));
        text = patched;
        restore = [&](int, Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::value && parsed.is_number()) {
                const auto found = overflowing.find(seen++);
                if (found != overflowing.end()) {
                    parsed = found->second ? -std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::infinity();
                }
            }
            return true;
        };
    }
    try {
        Json value = Json::parse(text, restore, false);
        if (value.is_discarded()) {
            return std::nullopt;
        }
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace brivane
