#pragma once
// The speaking-style editor of the GPT window.

#include "ui/prompt_dialog.h"

namespace brivane {

class PromptEditorDialog : public PromptDialog {
    Q_OBJECT

public:
    explicit PromptEditorDialog(const QString& prompt, QWidget* parent = nullptr);
};

} // namespace brivane
