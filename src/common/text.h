#pragma once
// UTF-8 text helpers. Every text in the program's services is UTF-8 in a std::string; limits
// count code points, and "white space" is Unicode white space (U+3000 included).

#include <cstddef>
#include <string>
#include <string_view>

namespace brivane {

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// True for the characters Python's str.isspace() accepts: Unicode separators, the ASCII
// controls \t \n \v \f \r, U+001C..U+001F, U+0085.
[[nodiscard]] bool is_white_space(char32_t c);

// Number of code points. Invalid bytes count one each.
[[nodiscard]] std::size_t code_point_count(std::string_view text);

// The first `max_code_points` code points of `text`.
[[nodiscard]] std::string truncate_code_points(std::string_view text, std::size_t max_code_points);

// Removes Unicode white space at both ends.
[[nodiscard]] std::string trim_white_space(std::string_view text);

// Trims and replaces every run of Unicode white space inside by one ASCII space.
[[nodiscard]] std::string collapse_white_space(std::string_view text);

// True when the text contains any Unicode white-space character.
[[nodiscard]] bool contains_white_space(std::string_view text);

// ASCII lower-casing (the program only lower-cases identifiers such as voice names).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Decodes one code point at `pos` and advances it; invalid bytes decode as U+FFFD, one byte each.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

} // namespace brivane
