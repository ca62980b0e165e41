#pragma once
// The one reader of the program's own JSON files (both settings files and the budget ledgers).

#include "common/converters.h"

#include <optional>
#include <string_view>

namespace brivane {

// Parses `text` as one JSON document. A number beyond the range of a double reads as +infinity or
// -infinity, the way the reference JSON readers take it, so that one such number leaves the rest of
// the document readable and the converters can clamp it or fall back. Returns nothing for text
// that is not a JSON document (bad syntax, trailing data). Never throws.
[[nodiscard]] std::optional<Json> parse_json_text(std::string_view text);

} // namespace brivane
