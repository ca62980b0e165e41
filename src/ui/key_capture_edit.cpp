#include "ui/key_capture_edit.h"

#include "hotkeys/hotkey_sequence.h"

#include <QKeyEvent>
#include <QKeySequence>

namespace brivane {

namespace {

const QString OFF_PLACEHOLDER = QStringLiteral("なし（クリックしてキーを押す）");
const QString LISTENING_PLACEHOLDER = QStringLiteral("キーを押してください（Escでやめる、Backspaceで消す）");

} // namespace

KeyCaptureEdit::KeyCaptureEdit(QWidget* parent)
    : QLineEdit(parent)
{
    setReadOnly(true);
    setPlaceholderText(OFF_PLACEHOLDER);
    setContextMenuPolicy(Qt::NoContextMenu);
}

void KeyCaptureEdit::set_sequence(const QString& text)
{
    const std::optional<HotkeySequence> parsed = parse_hotkey(text.toStdString());
    m_sequence = parsed ? QString::fromStdString(parsed->text) : QString();
    if (!m_listening) {
        setText(m_sequence);
    }
}

bool KeyCaptureEdit::event(QEvent* event)
{
    // While listening, every key is the player's answer, never a shortcut of the window.
    if (m_listening && event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QLineEdit::event(event);
}

void KeyCaptureEdit::mousePressEvent(QMouseEvent* event)
{
    QLineEdit::mousePressEvent(event);
    _listen();
}

void KeyCaptureEdit::keyPressEvent(QKeyEvent* event)
{
    if (!m_listening) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            _listen();
            return;
        }
        QLineEdit::keyPressEvent(event);
        return;
    }
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers
        = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (modifiers == Qt::NoModifier && key == Qt::Key_Escape) {
        _finish(m_sequence);
        return;
    }
    if (modifiers == Qt::NoModifier && (key == Qt::Key_Backspace || key == Qt::Key_Delete)) {
        _finish(QString());
        return;
    }
    const QString text
        = QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(key))).toString(QKeySequence::PortableText);
    if (const std::optional<HotkeySequence> parsed = parse_hotkey(text.toStdString())) {
        _finish(QString::fromStdString(parsed->text));
    }
    // A modifier alone, or a key that cannot be a hotkey: keep listening.
}

void KeyCaptureEdit::focusOutEvent(QFocusEvent* event)
{
    if (m_listening) {
        m_listening = false;
        setPlaceholderText(OFF_PLACEHOLDER);
        setText(m_sequence);
    }
    QLineEdit::focusOutEvent(event);
}

bool KeyCaptureEdit::focusNextPrevChild(bool next)
{
    // Tab is a key the player may choose.
    return m_listening ? false : QLineEdit::focusNextPrevChild(next);
}

void KeyCaptureEdit::_listen()
{
    if (m_listening) {
        return;
    }
    m_listening = true;
    setPlaceholderText(LISTENING_PLACEHOLDER);
    clear();
}

void KeyCaptureEdit::_finish(const QString& sequence)
{
    m_listening = false;
    setPlaceholderText(OFF_PLACEHOLDER);
    const bool changed = sequence != m_sequence;
    m_sequence = sequence;
    setText(m_sequence);
    if (changed) {
        emit sequence_edited(m_sequence);
    }
}

} // namespace brivane
