#include "ui/window_list_combo.h"

#include <QStringList>

#include <utility>

namespace brivane {

namespace {

QStringList item_data(const CaptureWindowRef& ref)
{
    return { QString::fromStdString(ref.program), QString::fromStdString(ref.title) };
}

} // namespace

WindowListCombo::WindowListCombo(Lister lister, QWidget* parent)
    : QComboBox(parent)
    , m_lister(std::move(lister))
{
}

void WindowListCombo::refresh()
{
    _fill(chosen());
}

void WindowListCombo::choose(const CaptureWindowRef& wanted)
{
    _fill(wanted);
}

CaptureWindowRef WindowListCombo::chosen() const
{
    const QStringList data = currentData().toStringList();
    if (data.size() != 2) {
        return {};
    }
    return { data[0].toStdString(), data[1].toStdString() };
}

void WindowListCombo::showPopup()
{
    refresh();
    QComboBox::showPopup();
}

void WindowListCombo::_fill(const CaptureWindowRef& keep)
{
    const std::vector<CaptureWindowInfo> windows = m_lister ? m_lister() : std::vector<CaptureWindowInfo> {};
    clear();
    for (const CaptureWindowInfo& window : windows) {
        addItem(QString::fromStdString(window.display_name()), item_data(window.ref()));
    }
    if (keep.program.empty() && keep.title.empty()) {
        // Nothing chosen yet: nothing is chosen for the player, so that the settings stay as they were.
        insertItem(0, QStringLiteral("（ウィンドウを選んでください）"), QVariant());
        setCurrentIndex(0);
        return;
    }
    const CaptureWindowInfo* found = find_capture_window(windows, keep);
    if (found != nullptr && found->ref() == keep) {
        setCurrentIndex(static_cast<int>(found - windows.data()));
        return;
    }
    // Not open now: kept at the top, as the settings remember it.
    const CaptureWindowInfo remembered { 0, keep.program, keep.title, false };
    insertItem(0, QString::fromStdString(remembered.display_name()) + QStringLiteral("（いまは見つかりません）"),
        item_data(keep));
    setCurrentIndex(0);
}

} // namespace brivane
