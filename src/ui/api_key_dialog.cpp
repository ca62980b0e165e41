#include "ui/api_key_dialog.h"

namespace brivane {

namespace {

KeyDialogTexts gpt_key_texts()
{
    return {
        .window_title = QStringLiteral("設定"),
        .intro = QStringLiteral(
            "AIと話すためのAPIキーを入力します。入力したキーは画面に表示せず、このアプリのフォルダに保存します。"
            "保存したフォルダは他人に渡さないでください。"),
        .field_caption = QStringLiteral("OpenAI APIキー"),
        .placeholder = QStringLiteral("sk-... を貼り付けます"),
        .empty_key_message = QStringLiteral("APIキーを入力してください。"),
        .help = QStringLiteral("APIキーはOpenAIの管理画面で作ります。チャットや他人に送らないでください。"),
    };
}

} // namespace

ApiKeyDialog::ApiKeyDialog(bool configured, QWidget* parent)
    : KeyDialog(gpt_key_texts(), configured, parent)
{
}

} // namespace brivane
