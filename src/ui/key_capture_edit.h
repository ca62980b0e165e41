#pragma once
// A field that records one global hotkey: click it, press the combination, and it shows it
// ("Ctrl+Shift+M"). While it listens, Esc gives up (the previous combination stays) and
// Backspace or Delete clears it (the hotkey is off). A combination that cannot be a global
// hotkey (a modifier alone, a key the platform cannot grab) is not taken; the field keeps listening.

#include <QLineEdit>
#include <QString>

namespace brivane {

class KeyCaptureEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit KeyCaptureEdit(QWidget* parent = nullptr);

    // The combination as the settings file holds it; empty when off.
    [[nodiscard]] QString sequence() const { return m_sequence; }
    // Shows `text` without announcing a change; text that is no usable combination shows as off.
    void set_sequence(const QString& text);
    [[nodiscard]] bool is_listening() const { return m_listening; }

signals:
    // The player recorded or cleared a combination.
    void sequence_edited(const QString& sequence);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void _listen();
    void _finish(const QString& sequence);

    QString m_sequence;
    bool m_listening = false;
};

} // namespace brivane
