#pragma once
// The Gemini key dialog of the Gemini window.

#include "ui/key_dialog.h"

namespace brivane {

class GeminiApiKeyDialog : public KeyDialog {
    Q_OBJECT

public:
    explicit GeminiApiKeyDialog(bool configured, QWidget* parent = nullptr);
};

} // namespace brivane
