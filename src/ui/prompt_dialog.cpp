#include "ui/prompt_dialog.h"

#include "common/text.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace brivane {

PromptDialog::PromptDialog(const PromptDialogTexts& texts, const QString& prompt, QWidget* parent)
    : QDialog(parent)
    , m_texts(texts)
{
    setWindowTitle(m_texts.window_title);
    setMinimumSize(680, 520);

    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(m_texts.intro, this);
    intro->setObjectName(QStringLiteral("mutedLabel"));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QStringLiteral("promptEdit"));
    m_editor->setPlainText(prompt);
    m_editor->setPlaceholderText(QStringLiteral("例：短く話す、うまくできたらほめる"));
    m_editor->setToolTip(QStringLiteral("APIキーなどの秘密情報は入力しないでください。"));
    layout->addWidget(m_editor, 1);

    auto* reset = new QPushButton(QStringLiteral("最初の設定に戻す"), this);
    reset->setObjectName(QStringLiteral("secondaryButton"));
    reset->setAutoDefault(false);
    connect(reset, &QPushButton::clicked, this, [this] { m_editor->setPlainText(m_texts.default_prompt); });
    layout->addWidget(reset, 0, Qt::AlignLeft);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    for (auto [which, text] :
        { std::pair { QDialogButtonBox::Save, "保存" }, { QDialogButtonBox::Cancel, "キャンセル" } }) {
        QPushButton* button = buttons->button(which);
        button->setText(QString::fromUtf8(text));
        button->setIcon(QIcon());
        button->setDefault(false);
        button->setAutoDefault(false);
    }
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QString PromptDialog::prompt() const
{
    return QString::fromStdString(trim_white_space(m_editor->toPlainText().toStdString()));
}

} // namespace brivane
