#pragma once
// Clamping converters for values read from settings files. Each takes a parsed JSON value
// (null stands for "absent") and never fails: a value that cannot be converted gives the
// default, and numbers are converted first, then clamped into range.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brivane {

using Json = nlohmann::ordered_json;

// The member `key` of `object`, or null when `object` is not an object or has no such member.
[[nodiscard]] const Json& json_field(const Json& object, std::string_view key);

// A boolean gives itself; a text is true exactly for "1", "on", "yes", "true" (trimmed,
// lower-cased), any other text is false; null gives the default; anything else is true when it
// is a non-zero number or a non-empty array or object.
[[nodiscard]] bool _as_bool(const Json& value, bool default_value);

// A boolean gives 1 or 0, a floating number is cut toward zero, a text must hold an optionally
// signed whole number with optional surrounding white space. Non-finite numbers and everything
// else give the default. The result is clamped into [minimum, maximum].
[[nodiscard]] int _as_int(const Json& value, int default_value, int minimum, int maximum);

// A boolean gives 1.0 or 0.0, a text must hold a decimal number with optional surrounding white
// space. A value that cannot be converted (NaN included) gives the default. Clamped into range.
[[nodiscard]] double _as_float(const Json& value, double default_value, double minimum, double maximum);

// A non-text gives the default; a text is trimmed of Unicode white space, an empty result gives
// the default, a longer one is cut to its first `maximum` code points.
[[nodiscard]] std::string _as_text(const Json& value, std::string_view default_value, std::size_t maximum = 512);

} // namespace brivane
