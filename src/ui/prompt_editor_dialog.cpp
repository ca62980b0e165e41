/*
 * Builds the GPT window's speaking-style editor by giving PromptDialog its window title, its
 * introduction and a default prompt converted from UTF-8 out of gpt::DEFAULT_SYSTEM_PROMPT.
 */
#include "ui/prompt_editor_dialog.h"

#include "gpt/instructions.h"

namespace brivane {

PromptEditorDialog::PromptEditorDialog(const QString& prompt, QWidget* parent)
    : PromptDialog(
        {
            .window_title = QStringLiteral("相棒の話し方を決める"),
            .intro = QStringLiteral("相棒に、どんな話し方をしてほしいか書きます。わからなければ、そのままで大丈夫です。"
                                    "保存すると、次にゲームをはじめる時から使われます。"),
            .default_prompt = QString::fromUtf8(
                gpt::DEFAULT_SYSTEM_PROMPT.data(), static_cast<qsizetype>(gpt::DEFAULT_SYSTEM_PROMPT.size())),
        },
        prompt, parent)
{
}

} // namespace brivane
