#pragma once
// Viewers' names and texts made safe to hand to the model as data. What a viewer writes may hide
// characters the chat card cannot show (tag characters, zero-width and bidi controls), may use
// look-alike full-width letters, and may imitate the words the program frames a batch with.
// These functions take all of that out; they are pure and know nothing of the network.

#include <string>
#include <string_view>

namespace brivane {

// The text with Unicode format characters (category Cf, and every tag character U+E0000..U+E007F)
// removed, NFKC applied, every control character (C0, DEL, C1, line and paragraph separators)
// replaced by a space and white space runs collapsed. Invalid UTF-8 is dropped as a whole.
[[nodiscard]] std::string cleaned_viewer_text(std::string_view text);

// The cleaned text without the phrases the program frames viewers' words with (the batch headers,
// the closing notes, speaker labels such as "配信者:"), removed wherever they appear.
[[nodiscard]] std::string without_framing_phrases(std::string_view cleaned);

// A name the model may see for this viewer: the display name cleaned, without framing phrases or
// role names (配信者, システム, ...), cut to `max_chars`; else the login treated alike; else
// ANONYMOUS_VIEWER_NAME.
inline constexpr std::string_view ANONYMOUS_VIEWER_NAME = "視聴者";
[[nodiscard]] std::string viewer_name_for_model(
    std::string_view display_name, std::string_view login, std::size_t max_chars);

// The form two texts are compared in when a streamer's blocked word is looked for: cleaned, then
// case-folded, so that "ＮＧ", "ng" and "Ng" are one word and half-width kana meet full-width.
[[nodiscard]] std::string folded_for_matching(std::string_view text);

// True when the text holds a format character or a control character.
[[nodiscard]] bool has_hidden_characters(std::string_view text);

} // namespace brivane
