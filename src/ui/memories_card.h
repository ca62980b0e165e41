#pragma once
// The "思い出" rows both provider windows show: the "覚えておく" switch and the entries of the
// page's memory book, newest first, with buttons to add a line of the player's own, edit or
// delete the selected one and clear them all. Every change goes straight to the book, which
// writes it; the running session is not touched (its instructions were made at its start).
//
// Lives on the GUI thread. The book may change on a session thread; the card hears of it through
// the book's change callback and refreshes itself with a queued call, never touching a widget
// from that thread.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace brivane {

class MemoryBook;

class MemoriesCard : public QWidget {
    Q_OBJECT

public:
    explicit MemoriesCard(QWidget* parent = nullptr);
    ~MemoriesCard() override;

    // Shows and edits `book` from now on (its change callback is the card's); until a book is
    // set, the controls are disabled.
    void set_book(std::shared_ptr<MemoryBook> book);

    // What the list shows, newest first, one text per entry; for the program's own checks.
    [[nodiscard]] QStringList shown_entries() const;
    // The book's notice as shown (empty when none).
    [[nodiscard]] QString notice_text() const;

private:
    void _refresh();
    void _update_buttons();
    void _add();
    void _edit();
    void _remove();
    void _clear();
    // The id of the selected entry (empty when none).
    [[nodiscard]] QString _selected_id() const;
    // Asks for one line; absent when the player cancelled or entered nothing.
    [[nodiscard]] std::optional<QString> _ask_line(const QString& title, const QString& text);
    void _detach();

    std::shared_ptr<MemoryBook> m_book;
    QCheckBox* m_switch = nullptr;
    QListWidget* m_list = nullptr;
    QLabel* m_empty = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_edit = nullptr;
    QPushButton* m_remove = nullptr;
    QPushButton* m_clear = nullptr;
    QLabel* m_notice = nullptr;
};

} // namespace brivane
