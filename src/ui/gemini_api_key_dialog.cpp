/*
 * Opens the shared key dialog with the Gemini wording. The configured flag passes unchanged to
 * KeyDialog, which holds all the behaviour.
 */
#include "ui/gemini_api_key_dialog.h"

namespace brivane {

namespace {

KeyDialogTexts gemini_key_texts()
{
    // Designated initializers must follow KeyDialogTexts' member order, so new fields go in that
    // order here.
    return {
        .window_title = QStringLiteral("Gemini版の設定"),
        .intro = QStringLiteral(
            "Gemini版でAIと話すためのAPIキーを入力します。入力したキーは画面に表示せず、GPT版とは別の場所に保存します。"
            "保存したフォルダは他人に渡さないでください。"),
        .field_caption = QStringLiteral("Gemini APIキー"),
        .placeholder = QStringLiteral("Gemini APIキーを貼り付けます"),
        .empty_key_message = QStringLiteral("Gemini APIキーを入力してください。"),
        .help = QStringLiteral("Gemini APIキーはGoogle AI Studioで作成します。無料枠には利用上限があります。"
                               "APIキーやゲーム画面を他人へ送らないでください。"),
    };
}

} // namespace

GeminiApiKeyDialog::GeminiApiKeyDialog(bool configured, QWidget* parent)
    : KeyDialog(gemini_key_texts(), configured, parent)
{
}

} // namespace brivane
