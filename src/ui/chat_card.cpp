#include "ui/chat_card.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace brivane {

namespace {

QLabel* plain_label(const char* object_name)
{
    // Chat lines are other people's text: never read as rich text or links.
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(object_name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

} // namespace

ChatCard::ChatCard(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    m_check = new QCheckBox(QStringLiteral("配信のチャットをAIに読ませる"));
    m_check->setObjectName(QStringLiteral("chat_check"));
    layout->addWidget(m_check);

    auto* caption = new QLabel(QStringLiteral("Twitchのチャンネル名"));
    caption->setObjectName(QStringLiteral("fieldLabel"));
    m_channel = new QLineEdit;
    m_channel->setObjectName(QStringLiteral("chat_channel"));
    m_channel->setPlaceholderText(QStringLiteral("例: my_channel（twitch.tv/ のあとの部分）"));
    m_channel->setMaxLength(80);
    caption->setBuddy(m_channel);
    auto* apply = new QPushButton(QStringLiteral("決定"));
    apply->setObjectName(QStringLiteral("secondaryButton"));
    auto* row = new QHBoxLayout;
    row->addWidget(m_channel, 1);
    row->addWidget(apply);
    layout->addWidget(caption);
    layout->addLayout(row);

    m_connection = plain_label("chatState");
    layout->addWidget(m_connection);
    auto* recent = new QLabel(QStringLiteral("最近のチャット"));
    recent->setObjectName(QStringLiteral("fieldLabel"));
    layout->addWidget(recent);
    m_lines = plain_label("chatLines");
    layout->addWidget(m_lines);

    connect(m_check, &QCheckBox::toggled, this, &ChatCard::enabled_toggled);
    connect(m_channel, &QLineEdit::returnPressed, this, [this] { emit channel_entered(m_channel->text()); });
    connect(apply, &QPushButton::clicked, this, [this] { emit channel_entered(m_channel->text()); });
    set_state(false, QString(), QString(), {});
}

void ChatCard::set_state(bool enabled, const QString& channel, const QString& connection, const QStringList& recent)
{
    // Shown as it is, without echoing the change back as a new request.
    const QSignalBlocker blocker(m_check);
    m_check->setChecked(enabled);
    if (!m_channel->hasFocus()) {
        m_channel->setText(channel);
    }
    m_connection->setText(connection.isEmpty() ? QStringLiteral("オフ") : connection);
    m_lines->setText(recent.isEmpty() ? QStringLiteral("（まだありません）") : recent.join(QLatin1Char('\n')));
}

} // namespace brivane
