#pragma once
// The speaking-style editor both provider stacks use; each stack's editor supplies its texts
// and its built-in default prompt (restored by "最初の設定に戻す", saved only with "保存").

#include <QDialog>
#include <QString>

class QPlainTextEdit;

namespace brivane {

struct PromptDialogTexts {
    QString window_title;
    QString intro;
    QString default_prompt;
};

class PromptDialog : public QDialog {
    Q_OBJECT

public:
    PromptDialog(const PromptDialogTexts& texts, const QString& prompt, QWidget* parent = nullptr);

    // The editor's text without white space at either end (possibly empty).
    [[nodiscard]] QString prompt() const;

private:
    PromptDialogTexts m_texts;
    QPlainTextEdit* m_editor = nullptr;
};

} // namespace brivane
