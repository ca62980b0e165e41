/*
 * Opens the shared prompt dialog with the Gemini wording, the prompt to edit and the Gemini
 * default prompt.
 */
#include "ui/gemini_prompt_editor_dialog.h"

#include "gemini/gemini_instructions.h"

namespace brivane {

GeminiPromptEditorDialog::GeminiPromptEditorDialog(const QString& prompt, QWidget* parent)
    : PromptDialog(
        {
            .window_title = QStringLiteral("Gemini相棒の話し方を決める"),
            .intro = QStringLiteral(
                "Gemini版の相棒に、どんな話し方をしてほしいか書きます。わからなければ、そのままで大丈夫です。"),
            .default_prompt = QString::fromUtf8(gemini::GEMINI_DEFAULT_SYSTEM_PROMPT.data(),
                static_cast<qsizetype>(gemini::GEMINI_DEFAULT_SYSTEM_PROMPT.size())),
        },
        prompt, parent)
{
}

} // namespace brivane
