#pragma once
// A global hotkey as the player writes it in the settings ("Ctrl+Shift+F9"): one key with its
// modifiers, in Qt's portable key-sequence text. Empty text means the hotkey is off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brivane {

struct HotkeySequence {
    enum Modifier : unsigned {
        shift = 1U << 0,
        control = 1U << 1,
        alt = 1U << 2,
        meta = 1U << 3, // the Windows / Super key
    };
    unsigned modifiers = 0;
    // The key as an X11 key symbol (also the portable name of the key for other platforms).
    std::uint32_t key_symbol = 0;
    std::string text; // normalised, e.g. "Ctrl+Shift+F9"

    friend bool operator==(const HotkeySequence&, const HotkeySequence&) = default;
};

// Parses one key combination. Returns nothing for empty text (off) and for text that is not
// exactly one combination of modifiers and one supported key (`error` then says why).
[[nodiscard]] std::optional<HotkeySequence> parse_hotkey(std::string_view text, std::string* error = nullptr);

} // namespace brivane
