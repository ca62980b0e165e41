#pragma once
// The capture card's list of the desktop's windows, listed afresh each time it opens. The chosen
// window stays in the list while it is closed, so that opening the settings never loses it.

#include "capture/capture_target.h"

#include <QComboBox>

#include <functional>
#include <vector>

namespace brivane {

class WindowListCombo : public QComboBox {
    Q_OBJECT

public:
    using Lister = std::function<std::vector<CaptureWindowInfo>()>;

    explicit WindowListCombo(Lister lister = list_capture_windows, QWidget* parent = nullptr);

    // Lists the windows again and keeps the current choice.
    void refresh();
    // Chooses `wanted`: the listed window it finds, else an entry of its own. An empty reference
    // takes the first listed window.
    void choose(const CaptureWindowRef& wanted);
    // The chosen window; empty when there is none.
    [[nodiscard]] CaptureWindowRef chosen() const;

    void showPopup() override;

private:
    void _fill(const CaptureWindowRef& keep);

    Lister m_lister;
};

} // namespace brivane
