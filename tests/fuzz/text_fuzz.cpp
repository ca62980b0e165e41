// The UTF-8 helpers on arbitrary bytes: decoding never reads past the end, and on valid text the
// helpers keep their promises (valid output, counted in code points, idempotent cleaning).
#include "common/text.h"
#include "fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = brivane::fuzz::as_text(data, size);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t before = pos;
        (void)brivane::decode_utf8(text, pos);
        brivane::fuzz::require(pos > before && pos <= text.size(), "decoding did not advance within the text");
    }
    (void)brivane::is_valid_utf8(text);
    (void)brivane::ascii_lower(text);
    if (!brivane::is_valid_utf8(text)) {
        return 0;
    }
    const std::size_t count = brivane::code_point_count(text);
    const std::size_t limit = size == 0 ? 0 : data[size - 1] % 16;
    const std::string cut = brivane::truncate_code_points(text, limit);
    brivane::fuzz::require(brivane::is_valid_utf8(cut), "a cut text is not UTF-8");
    brivane::fuzz::require(brivane::code_point_count(cut) == std::min(count, limit), "a cut text has the wrong length");
    brivane::fuzz::require(text.substr(0, cut.size()) == cut, "a cut text is not a prefix");

    const std::string trimmed = brivane::trim_white_space(text);
    brivane::fuzz::require(brivane::trim_white_space(trimmed) == trimmed, "trimming twice changed the text");
    const std::string collapsed = brivane::collapse_white_space(text);
    brivane::fuzz::require(brivane::collapse_white_space(collapsed) == collapsed, "collapsing twice changed it");
    brivane::fuzz::require(brivane::is_valid_utf8(collapsed), "a collapsed text is not UTF-8");

    std::string rebuilt;
    pos = 0;
    while (pos < text.size()) {
        brivane::append_utf8(rebuilt, brivane::decode_utf8(text, pos));
    }
    brivane::fuzz::require(rebuilt == text, "decoding and encoding valid text changed it");
    return 0;
}
