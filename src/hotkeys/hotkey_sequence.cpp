#include "hotkeys/hotkey_sequence.h"

#include "common/text.h"

#include <QKeySequence>
#include <QString>

#include <array>

namespace brivane {

namespace {

struct KeySymbol {
    int qt_key;
    std::uint32_t symbol;
};

// Keys a game rarely needs, and that every keyboard has; X11 key symbol values.
constexpr std::array<KeySymbol, 22> SPECIAL_KEYS { {
    { Qt::Key_Space, 0x0020 },
    { Qt::Key_Escape, 0xff1b },
    { Qt::Key_Tab, 0xff09 },
    { Qt::Key_Backspace, 0xff08 },
    { Qt::Key_Return, 0xff0d },
    { Qt::Key_Enter, 0xff8d },
    { Qt::Key_Insert, 0xff63 },
    { Qt::Key_Delete, 0xffff },
    { Qt::Key_Pause, 0xff13 },
    { Qt::Key_Print, 0xff61 },
    { Qt::Key_ScrollLock, 0xff14 },
    { Qt::Key_Home, 0xff50 },
    { Qt::Key_End, 0xff57 },
    { Qt::Key_Left, 0xff51 },
    { Qt::Key_Up, 0xff52 },
    { Qt::Key_Right, 0xff53 },
    { Qt::Key_Down, 0xff54 },
    { Qt::Key_PageUp, 0xff55 },
    { Qt::Key_PageDown, 0xff56 },
    { Qt::Key_Menu, 0xff67 },
    { Qt::Key_CapsLock, 0xffe5 },
    { Qt::Key_NumLock, 0xff7f },
} };

std::optional<std::uint32_t> key_symbol_of(int key)
{
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        return 0xffbe + static_cast<std::uint32_t>(key - Qt::Key_F1);
    }
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
        // Letters grab by their lower-case symbol: X11 keymaps list that one first.
        return key >= Qt::Key_A && key <= Qt::Key_Z ? static_cast<std::uint32_t>(key + 0x20)
                                                    : static_cast<std::uint32_t>(key);
    }
    for (const KeySymbol& special : SPECIAL_KEYS) {
        if (special.qt_key == key) {
            return special.symbol;
        }
    }
    return std::nullopt;
}

std::optional<HotkeySequence> refuse(std::string* error, const char* why)
{
    if (error != nullptr) {
        *error = why;
    }
    return std::nullopt;
}

} // namespace

std::optional<HotkeySequence> parse_hotkey(std::string_view text, std::string* error)
{
    const std::string trimmed = trim_white_space(text);
    if (error != nullptr) {
        error->clear();
    }
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const QKeySequence sequence = QKeySequence::fromString(QString::fromStdString(trimmed), QKeySequence::PortableText);
    if (sequence.count() != 1) {
        return refuse(error, "a hotkey is one key with its modifiers");
    }
    const QKeyCombination combination = sequence[0];
    const int key = combination.key();
    if (key == Qt::Key_unknown || key == 0 || (key >= Qt::Key_Shift && key <= Qt::Key_Meta)) {
        return refuse(error, "the hotkey names no key");
    }
    const std::optional<std::uint32_t> symbol = key_symbol_of(key);
    if (!symbol) {
        return refuse(error, "this key cannot be a global hotkey");
    }
    HotkeySequence result;
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    result.modifiers = (modifiers.testFlag(Qt::ShiftModifier) ? HotkeySequence::shift : 0U)
        | (modifiers.testFlag(Qt::ControlModifier) ? HotkeySequence::control : 0U)
        | (modifiers.testFlag(Qt::AltModifier) ? HotkeySequence::alt : 0U)
        | (modifiers.testFlag(Qt::MetaModifier) ? HotkeySequence::meta : 0U);
    if ((modifiers & ~(Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0) {
        return refuse(error, "the hotkey uses a modifier that cannot be grabbed");
    }
    result.key_symbol = *symbol;
    result.text = sequence.toString(QKeySequence::PortableText).toStdString();
    return result;
}

} // namespace brivane
