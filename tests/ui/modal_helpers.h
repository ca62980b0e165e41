#pragma once
// Helpers for widget tests that open modal dialogs and message boxes.

#include <QString>
#include <QWidget>

#include <functional>

class QAbstractButton;

namespace brivane::test {

// Runs `action` once on the next modal widget that opens (polled from the event loop), so a test
// can fill in and close a dialog that the code under test runs with exec(). The action must close it.
void when_modal_opens(std::function<void(QWidget* modal)> action);

// What a message box showed.
struct SeenBox {
    bool shown = false;
    QString title;
    QString text;
};

// Accepts the next message box and records its title and text into `seen`.
void accept_next_message_box(SeenBox& seen);

// The first button below `parent` whose text is `text`.
[[nodiscard]] QAbstractButton* find_button(QWidget* parent, const QString& text);

} // namespace brivane::test
