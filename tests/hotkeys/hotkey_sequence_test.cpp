#include "hotkeys/hotkey_sequence.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(HotkeySequence, TextsThePlayerMayWrite)
{
    struct Case {
        const char* text;
        bool accepted;
        unsigned modifiers;
        std::uint32_t key_symbol;
        const char* normalised;
    };
    const Case cases[] = {
        { "Ctrl+Shift+F9", true, HotkeySequence::control | HotkeySequence::shift, 0xffc6, "Ctrl+Shift+F9" },
        { "  alt+m ", true, HotkeySequence::alt, 0x6d, "Alt+M" },
        { "Meta+Space", true, HotkeySequence::meta, 0x20, "Meta+Space" },
        { "F13", true, 0, 0xffca, "F13" },
        { "Ctrl+7", true, HotkeySequence::control, 0x37, "Ctrl+7" },
        { "Pause", true, 0, 0xff13, "Pause" },
        { "", false, 0, 0, "" }, // off
        { "Ctrl+", false, 0, 0, "" },
        { "Ctrl+Shift", false, 0, 0, "" },
        { "Ctrl+A, Ctrl+B", false, 0, 0, "" },
        { "Ctrl+Volume Up", false, 0, 0, "" },
        { "nonsense key", false, 0, 0, "" },
    };
    for (const Case& c : cases) {
        std::string error;
        const auto parsed = parse_hotkey(c.text, &error);
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.text << ": " << error;
        if (!c.accepted) {
            EXPECT_EQ(error.empty(), std::string(c.text).empty()) << c.text;
            continue;
        }
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->key_symbol, c.key_symbol) << c.text;
        EXPECT_EQ(parsed->text, c.normalised) << c.text;
    }
}

} // namespace
} // namespace brivane
