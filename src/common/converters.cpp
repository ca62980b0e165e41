/*
 * Turns loosely typed JSON values into bounded C++ values. Each reader accepts its native JSON
 * type and, where text makes sense, a string spelled like it. It clamps the result to the caller's
 * range and falls back to the default on null or unusable input. json_field hands back a null for
 * a missing key or a non-object, so callers can pass its result straight to a reader without
 * checks.
 */
#include "common/converters.h"

#include "common/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

namespace brivane {

namespace {

// Only an optional sign followed by ASCII digits is accepted after trimming. For example, "-042"
// gives -42.0, while "1.5", "+" or "" give nothing.
std::optional<double> parse_whole_number(std::string_view text)
{
    const std::string trimmed = trim_white_space(text);
    std::string_view digits = trimmed;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    double value = 0.0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        // Very long numbers only need to land beyond the clamp bounds, so a double is enough.
        value = value * 10.0 + (ch - '0');
    }
    return negative ? -value : value;
}

// The whole trimmed text must be consumed, so "3.5kg" is refused while "1e3" gives 1000. strtod
// also accepts "inf" and "nan", which contain none of the excluded letters.
std::optional<double> parse_decimal(std::string_view text)
{
    const std::string trimmed = trim_white_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // strtod also reads hexadecimal forms, which are not decimal numbers.
    if (trimmed.find_first_of("xXpP") != std::string::npos) {
        return std::nullopt;
    }
    const char* begin = trimmed.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end != begin + trimmed.size()) {
        return std::nullopt;
    }
    return value;
}

// Booleans count as 1 and 0; strings, null, arrays and objects give nothing.
std::optional<double> number_of(const Json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    // Unsigned is checked first so values above the int64 range keep their magnitude.
    if (value.is_number_integer() && value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        return value.get<double>();
    }
    return std::nullopt;
}

} // namespace

const Json& json_field(const Json& object, std::string_view key)
{
    // Static, so the returned reference outlives the call.
    static const Json null_value;
    if (!object.is_object()) {
        return null_value;
    }
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

bool _as_bool(const Json& value, bool default_value)
{
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_null()) {
        return default_value;
    }
    if (value.is_string()) {
        // Any string other than the four spellings, "" included, is false rather than the default.
        const std::string text = ascii_lower(trim_white_space(value.get_ref<const std::string&>()));
        return text == "1" || text == "on" || text == "yes" || text == "true";
    }
    if (value.is_number()) {
        return number_of(value).value_or(0.0) != 0.0;
    }
    if (value.is_array() || value.is_object()) {
        return !value.empty();
    }
    return default_value;
}

int _as_int(const Json& value, int default_value, int minimum, int maximum)
{
    std::optional<double> number;
    if (value.is_string()) {
        number = parse_whole_number(value.get_ref<const std::string&>());
    } else if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            // The comparison happens before the narrowing cast: 3000000000 with a maximum of 100
            // gives 100.
            return u > static_cast<std::uint64_t>(maximum) ? maximum : std::clamp(static_cast<int>(u), minimum, maximum);
        }
        const auto i = value.get<std::int64_t>();
        // Clamped in 64 bits before narrowing, so -5000000000 gives the minimum.
        return static_cast<int>(std::clamp<std::int64_t>(i, minimum, maximum));
    } else {
        number = number_of(value);
    }
    // A digit string too long for a double becomes infinite and so yields the default, not a
    // bound.
    if (!number || !std::isfinite(*number)) {
        return default_value;
    }
    // Truncation goes toward zero: 7.9 gives 7 and -2.5 gives -2, before clamping.
    const double whole = std::trunc(*number);
    if (whole <= minimum) {
        return minimum;
    }
    if (whole >= maximum) {
        return maximum;
    }
    return static_cast<int>(whole);
}

double _as_float(const Json& value, double default_value, double minimum, double maximum)
{
    std::optional<double> number;
    if (value.is_string()) {
        number = parse_decimal(value.get_ref<const std::string&>());
    } else {
        number = number_of(value);
    }
    // Only NaN is rejected; "inf" or an infinite value clamps to the maximum.
    if (!number || std::isnan(*number)) {
        return default_value;
    }
    return std::clamp(*number, minimum, maximum);
}

std::string _as_text(const Json& value, std::string_view default_value, std::size_t maximum)
{
    // Numbers and booleans are not converted to text; they give the default.
    if (!value.is_string()) {
        return std::string(default_value);
    }
    std::string text = trim_white_space(value.get_ref<const std::string&>());
    if (text.empty()) {
        return std::string(default_value);
    }
    return truncate_code_points(text, maximum);
}

} // namespace brivane
