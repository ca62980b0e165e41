#pragma once
// The OpenAI key dialog of the GPT window.

#include "ui/key_dialog.h"

namespace brivane {

class ApiKeyDialog : public KeyDialog {
    Q_OBJECT

public:
    explicit ApiKeyDialog(bool configured, QWidget* parent = nullptr);
};

} // namespace brivane
