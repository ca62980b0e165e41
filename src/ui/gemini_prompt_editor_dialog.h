#pragma once
// The speaking-style editor of the Gemini window.

#include "ui/prompt_dialog.h"

namespace brivane {

class GeminiPromptEditorDialog : public PromptDialog {
    Q_OBJECT

public:
    explicit GeminiPromptEditorDialog(const QString& prompt, QWidget* parent = nullptr);
};

} // namespace brivane
