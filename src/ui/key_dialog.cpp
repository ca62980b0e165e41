#include "ui/key_dialog.h"

#include "common/text.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace brivane {

namespace {

const QString FORBIDDEN_KEY_MESSAGE = QStringLiteral("APIキーに空白や改行を入れないでください。");

QLabel* wrapped_label(const QString& text, const char* object_name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setWordWrap(true);
    return label;
}

} // namespace

KeyValidation validate_api_key(const QString& typed, bool configured, const QString& empty_key_message)
{
    const std::string key = trim_white_space(typed.toStdString());
    if (key.empty()) {
        if (configured) {
            return { .accepted = true, .api_key = std::nullopt, .message = {} };
        }
        return { .accepted = false, .api_key = std::nullopt, .message = empty_key_message };
    }
    bool forbidden = code_point_count(key) > static_cast<std::size_t>(MAX_API_KEY_CHARACTERS);
    for (std::size_t pos = 0; !forbidden && pos < key.size();) {
        const char32_t c = decode_utf8(key, pos);
        forbidden = c < 32 || c == U'=' || is_white_space(c);
    }
    if (forbidden) {
        return { .accepted = false, .api_key = std::nullopt, .message = FORBIDDEN_KEY_MESSAGE };
    }
    return { .accepted = true, .api_key = QString::fromStdString(key), .message = {} };
}

KeyDialog::KeyDialog(const KeyDialogTexts& texts, bool configured, QWidget* parent)
    : QDialog(parent)
    , m_texts(texts)
    , m_configured(configured)
{
    setWindowTitle(m_texts.window_title);
    setMinimumWidth(600);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped_label(m_texts.intro, "mutedLabel", this));
    layout->addWidget(
        wrapped_label(configured ? QStringLiteral("現在の状態：設定済み（変更しない場合は空欄のまま保存できます）")
                                 : QStringLiteral("現在の状態：まだ設定されていません"),
            "apiKeyStatus", this));

    auto* caption = new QLabel(m_texts.field_caption, this);
    caption->setObjectName(QStringLiteral("fieldLabel"));
    caption->setTextFormat(Qt::PlainText);
    layout->addWidget(caption);

    m_key_edit = new QLineEdit(this);
    m_key_edit->setObjectName(QStringLiteral("apiKeyEdit"));
    m_key_edit->setEchoMode(QLineEdit::Password);
    m_key_edit->setPlaceholderText(m_texts.placeholder);
    m_key_edit->setToolTip(QStringLiteral("APIキーは他人に見せないでください。"));
    m_key_edit->setMinimumHeight(40);
    caption->setBuddy(m_key_edit);
    layout->addWidget(m_key_edit);

    m_show_check = new QCheckBox(QStringLiteral("入力したキーを見えるようにする"), this);
    m_show_check->setObjectName(QStringLiteral("showKeyCheck"));
    connect(m_show_check, &QCheckBox::toggled, this,
        [this](bool shown) { m_key_edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });
    layout->addWidget(m_show_check);

    m_error_label = wrapped_label(QString(), "errorLabel", this);
    m_error_label->setVisible(false);
    layout->addWidget(m_error_label);

    layout->addWidget(wrapped_label(m_texts.help, "mutedLabel", this));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    QPushButton* save = buttons->button(QDialogButtonBox::Save);
    save->setText(QStringLiteral("保存"));
    save->setIcon(QIcon());
    save->setDefault(true);
    save->setAutoDefault(true);
    QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
    cancel->setText(QStringLiteral("キャンセル"));
    cancel->setIcon(QIcon());
    cancel->setAutoDefault(false);
    connect(save, &QPushButton::clicked, this, &KeyDialog::_save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    m_key_edit->setFocus();
}

void KeyDialog::_save()
{
    KeyValidation verdict = validate_api_key(m_key_edit->text(), m_configured, m_texts.empty_key_message);
    if (!verdict.accepted) {
        _show_message(verdict.message);
        return;
    }
    m_api_key = std::move(verdict.api_key);
    accept();
}

void KeyDialog::_show_message(const QString& message)
{
    m_error_label->setText(message);
    m_error_label->setVisible(true);
    m_key_edit->setFocus();
}

} // namespace brivane
