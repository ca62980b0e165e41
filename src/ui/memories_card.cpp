#include "ui/memories_card.h"

#include "session/memory_book.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

namespace brivane {

namespace {

QLabel* note_label(const QString& text, const char* object_name)
{
    // The notice carries system error texts: never read as markup.
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* button(const QString& text, const char* object_name)
{
    auto* made = new QPushButton(text);
    made->setObjectName(QString::fromLatin1(object_name));
    return made;
}

QString shown_text(const MemoryEntry& entry)
{
    QString heading = QString::fromStdString(entry.date);
    if (!entry.game.empty()) {
        heading += QStringLiteral("（%1）").arg(QString::fromStdString(entry.game));
    }
    if (entry.source == MemorySource::player) {
        heading += QStringLiteral("・あなたが追加");
    }
    return heading + QLatin1Char('\n') + QString::fromStdString(entry.text);
}

} // namespace

MemoriesCard::MemoriesCard(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    m_switch = new QCheckBox(QStringLiteral("覚えておく"));
    m_switch->setObjectName(QStringLiteral("memories_check"));
    layout->addWidget(m_switch);

    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("memories_list"));
    m_list->setWordWrap(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setMinimumHeight(120);
    m_list->setMaximumHeight(260);
    layout->addWidget(m_list);
    m_empty = note_label(QStringLiteral("（まだありません）"), "mutedLabel");
    layout->addWidget(m_empty);

    auto* row = new QHBoxLayout;
    m_add = button(QStringLiteral("追加"), "secondaryButton");
    m_edit = button(QStringLiteral("編集"), "secondaryButton");
    m_remove = button(QStringLiteral("削除"), "secondaryButton");
    m_clear = button(QStringLiteral("すべて削除"), "secondaryButton");
    for (QPushButton* each : { m_add, m_edit, m_remove }) {
        row->addWidget(each);
    }
    row->addStretch(1);
    row->addWidget(m_clear);
    layout->addLayout(row);

    layout->addWidget(note_label(QStringLiteral("変更は次のセッションから反映されます。"), "mutedLabel"));
    m_notice = note_label(QString(), "memoriesNotice");
    m_notice->hide();
    layout->addWidget(m_notice);

    connect(m_switch, &QCheckBox::toggled, this, [this](bool on) {
        if (m_book) {
            (void)m_book->set_enabled(on); // a refused write shows in the notice, and the refresh resets the switch
        }
    });
    connect(m_list, &QListWidget::itemSelectionChanged, this, &MemoriesCard::_update_buttons);
    connect(m_list, &QListWidget::itemDoubleClicked, this, &MemoriesCard::_edit);
    connect(m_add, &QPushButton::clicked, this, &MemoriesCard::_add);
    connect(m_edit, &QPushButton::clicked, this, &MemoriesCard::_edit);
    connect(m_remove, &QPushButton::clicked, this, &MemoriesCard::_remove);
    connect(m_clear, &QPushButton::clicked, this, &MemoriesCard::_clear);
    _refresh();
}

MemoriesCard::~MemoriesCard()
{
    _detach();
}

void MemoriesCard::_detach()
{
    if (m_book) {
        // Waits for a callback under way; none runs afterwards.
        m_book->set_on_changed({});
    }
}

void MemoriesCard::set_book(std::shared_ptr<MemoryBook> book)
{
    _detach();
    m_book = std::move(book);
    if (m_book) {
        // Any thread: only a queued call reaches the card. The card detaches before it goes, and
        // a call still queued then is dropped with it.
        m_book->set_on_changed(
            [this] { QMetaObject::invokeMethod(this, &MemoriesCard::_refresh, Qt::QueuedConnection); });
    }
    _refresh();
}

void MemoriesCard::_refresh()
{
    const QString selected = _selected_id();
    {
        const QSignalBlocker blocker(m_list);
        m_list->clear();
        if (m_book) {
            const std::vector<MemoryEntry> entries = m_book->entries();
            for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
                auto* item = new QListWidgetItem(shown_text(*entry), m_list);
                const QString id = QString::fromStdString(entry->id);
                item->setData(Qt::UserRole, id);
                if (id == selected) {
                    item->setSelected(true);
                    m_list->setCurrentItem(item);
                }
            }
        }
    }
    {
        const QSignalBlocker blocker(m_switch);
        m_switch->setChecked(m_book && m_book->enabled());
    }
    const QString notice = m_book ? QString::fromStdString(m_book->notice()) : QString();
    m_notice->setText(notice);
    m_notice->setVisible(!notice.isEmpty());
    m_empty->setVisible(m_list->count() == 0);
    _update_buttons();
}

void MemoriesCard::_update_buttons()
{
    const bool usable = m_book != nullptr;
    const bool selected = usable && !_selected_id().isEmpty();
    m_switch->setEnabled(usable);
    m_list->setEnabled(usable);
    m_add->setEnabled(usable);
    m_edit->setEnabled(selected);
    m_remove->setEnabled(selected);
    m_clear->setEnabled(usable && m_list->count() > 0);
}

QString MemoriesCard::_selected_id() const
{
    const QList<QListWidgetItem*> items = m_list->selectedItems();
    return items.isEmpty() ? QString() : items.front()->data(Qt::UserRole).toString();
}

std::optional<QString> MemoriesCard::_ask_line(const QString& title, const QString& text)
{
    QInputDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setLabelText(QStringLiteral(
        "覚えておいてほしいことを短く書いてください（%1文字まで）。例: 名前はケン、エルデンリングのネタバレなし")
                            .arg(MemoryBook::MAX_ENTRY_CHARS));
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextValue(text);
    dialog.setOkButtonText(QStringLiteral("保存"));
    dialog.setCancelButtonText(QStringLiteral("キャンセル"));
    dialog.resize(560, dialog.sizeHint().height());
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QString line = dialog.textValue().trimmed();
    if (line.isEmpty()) {
        return std::nullopt;
    }
    return line;
}

void MemoriesCard::_add()
{
    if (!m_book) {
        return;
    }
    if (const std::optional<QString> line = _ask_line(QStringLiteral("思い出を追加"), QString())) {
        (void)m_book->add({ .text = line->toStdString(), .source = MemorySource::player });
    }
}

void MemoriesCard::_edit()
{
    const QString id = _selected_id();
    if (!m_book || id.isEmpty()) {
        return;
    }
    QString current;
    for (const MemoryEntry& entry : m_book->entries()) {
        if (entry.id == id.toStdString()) {
            current = QString::fromStdString(entry.text);
        }
    }
    if (const std::optional<QString> line = _ask_line(QStringLiteral("思い出を編集"), current)) {
        (void)m_book->edit(id.toStdString(), line->toStdString());
    }
}

void MemoriesCard::_remove()
{
    const QString id = _selected_id();
    if (m_book && !id.isEmpty()) {
        (void)m_book->remove(id.toStdString());
    }
}

void MemoriesCard::_clear()
{
    if (!m_book) {
        return;
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("思い出をすべて削除"),
        QStringLiteral("覚えている思い出をすべて削除します。元には戻せません。よろしいですか？"), QMessageBox::NoButton,
        this);
    QPushButton* confirm = box.addButton(QStringLiteral("すべて削除する"), QMessageBox::DestructiveRole);
    box.addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
    box.exec();
    if (box.clickedButton() == confirm) {
        (void)m_book->clear();
    }
}

QStringList MemoriesCard::shown_entries() const
{
    QStringList shown;
    for (int row = 0; row < m_list->count(); ++row) {
        shown.append(m_list->item(row)->text());
    }
    return shown;
}

QString MemoriesCard::notice_text() const
{
    return m_notice->isHidden() ? QString() : m_notice->text();
}

} // namespace brivane
