#include "modal_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <memory>

namespace brivane::test {

void when_modal_opens(std::function<void(QWidget* modal)> action)
{
    auto* timer = new QTimer;
    auto remaining_polls = std::make_shared<int>(1000);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, action = std::move(action), remaining_polls] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr && --*remaining_polls > 0) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        if (modal != nullptr) {
            action(modal);
        }
    });
    timer->start();
}

void accept_next_message_box(SeenBox& seen)
{
    when_modal_opens([&seen](QWidget* modal) {
        seen.shown = true;
        seen.title = modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen.text = box->text();
            box->accept();
        } else {
            modal->close();
        }
    });
}

QAbstractButton* find_button(QWidget* parent, const QString& text)
{
    for (QAbstractButton* button : parent->findChildren<QAbstractButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

} // namespace brivane::test
