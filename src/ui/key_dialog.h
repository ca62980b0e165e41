#pragma once
// The key entry dialog both provider stacks use; each stack's dialog supplies its own texts.
// The stored key is never handed to the dialog and the typed key is never logged or shown
// unless the user ticks "入力したキーを見えるようにする".

#include <QDialog>
#include <QString>

#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace brivane {

struct KeyDialogTexts {
    QString window_title;
    QString intro;
    QString field_caption;
    QString placeholder;
    QString empty_key_message;
    QString help;
};

// The verdict on one typed key: accepted with the new key, accepted keeping the stored key
// (absent key), or refused with a message for the user.
struct KeyValidation {
    bool accepted = false;
    std::optional<QString> api_key;
    QString message;
};

inline constexpr int MAX_API_KEY_CHARACTERS = 512;

// The rules of the Save button: Unicode white space is trimmed; an empty key keeps a configured
// one; a key longer than 512 characters or holding white space, a control character or "="
// is refused.
[[nodiscard]] KeyValidation validate_api_key(const QString& typed, bool configured, const QString& empty_key_message);

class KeyDialog : public QDialog {
    Q_OBJECT

public:
    KeyDialog(const KeyDialogTexts& texts, bool configured, QWidget* parent = nullptr);

    // The new key after the dialog was accepted; absent when the stored key is kept.
    [[nodiscard]] const std::optional<QString>& api_key() const { return m_api_key; }

private:
    void _save();
    void _show_message(const QString& message);

    KeyDialogTexts m_texts;
    bool m_configured = false;
    std::optional<QString> m_api_key;
    QLineEdit* m_key_edit = nullptr;
    QCheckBox* m_show_check = nullptr;
    QLabel* m_error_label = nullptr;
};

} // namespace brivane
