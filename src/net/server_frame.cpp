#include "net/server_frame.h"

#include "common/text.h"

#include <exception>

namespace brivane {

bool json_depth_within(std::string_view text, int max_depth)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string bounded_failure_text(std::string_view text)
{
    if (code_point_count(text) <= MAX_FAILURE_TEXT_CHARS) {
        return std::string(text);
    }
    return truncate_code_points(text, MAX_FAILURE_TEXT_CHARS) + "…";
}

ServerFrame read_server_frame(std::string_view payload)
{
    if (!is_valid_utf8(payload)) {
        return { std::nullopt, "the message is not valid UTF-8" };
    }
    if (!json_depth_within(payload, MAX_SERVER_JSON_DEPTH)) {
        return { std::nullopt,
            "the message is nested deeper than " + std::to_string(MAX_SERVER_JSON_DEPTH) + " levels" };
    }
    try {
        return { Json::parse(payload), {} };
    } catch (const std::exception& failure) {
        return { std::nullopt, bounded_failure_text(failure.what()) };
    }
}

} // namespace brivane
