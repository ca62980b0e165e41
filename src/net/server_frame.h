#pragma once
// What both providers do with a frame a server sent before they look at its contents. The
// server's bytes are untrusted: a frame may be huge, nested deeper than any reader's stack can
// follow, or a broken text that makes the parser quote all of it.

#include "common/converters.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brivane {

// The services' events nest a handful of levels; anything deeper is refused before it is parsed,
// so that neither the parser nor a later copy or dump() can exhaust the stack.
inline constexpr int MAX_SERVER_JSON_DEPTH = 64;
// Failure texts that quote a frame are cut to this many characters before they reach the log or
// the screen.
inline constexpr std::size_t MAX_FAILURE_TEXT_CHARS = 300;

struct ServerFrame {
    std::optional<Json> value; // absent when the frame cannot be read
    std::string failure; // why, at most MAX_FAILURE_TEXT_CHARS characters (plus "…")
};

// Reads one frame as a JSON document: valid UTF-8, nested at most MAX_SERVER_JSON_DEPTH levels,
// well-formed JSON. Never throws.
[[nodiscard]] ServerFrame read_server_frame(std::string_view payload);

// Whether no array or object in `text` lies deeper than `max_depth` levels; strings are skipped.
// Looks at the text only (it need not be valid JSON) and uses no recursion.
[[nodiscard]] bool json_depth_within(std::string_view text, int max_depth);

// `text` cut to its first MAX_FAILURE_TEXT_CHARS characters, with "…" when something was cut.
[[nodiscard]] std::string bounded_failure_text(std::string_view text);

} // namespace brivane
