/*
 * Builds the chat card: an on/off switch, a channel field with an apply button, a connection line,
 * the recent chat lines, a blocked-words field with its own apply button, and four event switches.
 * Player edits leave as signals: enabled_toggled, channel_entered, blocked_words_entered and
 * event_switches_changed. State comes back only through set_state() and set_filters(). Those block
 * the switches' signals and leave a field alone while it has focus, so a refresh never echoes back
 * as a new request and never overwrites what the player is typing. The constructor ends by showing
 * an empty, switched-off state with every event switch on.
 */
#include "ui/chat_card.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace brivane {

namespace {

// Makes a label for text shown exactly as given: plain format, word-wrapped, and neither
// selectable nor clickable. The object name is set so the label can be found by name.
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

// A caption of the card's own text, in the look of the window's field captions.
QLabel* caption_label(const QString& text)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("fieldLabel"));
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

ChatCard::ChatCard(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    // The toggled signal is forwarded straight to enabled_toggled below, so while set_state blocks
    // it, programmatic changes never reach listeners.
    m_check = new QCheckBox(QStringLiteral("配信のチャットをAIに読ませる"));
    m_check->setObjectName(QStringLiteral("chat_check"));
    layout->addWidget(m_check);

    auto* caption = caption_label(QStringLiteral("Twitchのチャンネル名"));
    m_channel = new QLineEdit;
    m_channel->setObjectName(QStringLiteral("chat_channel"));
    m_channel->setPlaceholderText(QStringLiteral("例: my_channel（twitch.tv/ のあとの部分）"));
    // Channel names longer than 80 characters cannot be typed or pasted.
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
    auto* recent = caption_label(QStringLiteral("最近のチャット"));
    layout->addWidget(recent);
    m_lines = plain_label("chatLines");
    layout->addWidget(m_lines);

    auto* blocked_caption = caption_label(QStringLiteral("NGワード・NGユーザー（「、」で区切る）"));
    m_blocked_words = new QLineEdit;
    m_blocked_words->setObjectName(QStringLiteral("chat_blocked_words"));
    m_blocked_words->setPlaceholderText(QStringLiteral("例: ネタバレ、spam_user"));
    blocked_caption->setBuddy(m_blocked_words);
    auto* apply_words = new QPushButton(QStringLiteral("決定"));
    apply_words->setObjectName(QStringLiteral("secondaryButton"));
    auto* words_row = new QHBoxLayout;
    words_row->addWidget(m_blocked_words, 1);
    words_row->addWidget(apply_words);
    layout->addWidget(blocked_caption);
    layout->addLayout(words_row);

    auto* events_caption = caption_label(QStringLiteral("AIに伝える配信イベント"));
    layout->addWidget(events_caption);
    auto* events_row = new QHBoxLayout;
    // Creates one named event switch in the shared row and returns it, so each member pointer is
    // set in one line.
    const auto event_check = [events_row](const char* name, const QString& text) {
        auto* check = new QCheckBox(text);
        check->setObjectName(QString::fromLatin1(name));
        events_row->addWidget(check);
        return check;
    };
    m_raids = event_check("chat_event_raids", QStringLiteral("レイド"));
    m_subscriptions = event_check("chat_event_subscriptions", QStringLiteral("サブスク"));
    m_gifts = event_check("chat_event_gifts", QStringLiteral("ギフト"));
    m_cheers = event_check("chat_event_cheers", QStringLiteral("ビッツ"));
    events_row->addStretch(1);
    layout->addLayout(events_row);

    connect(m_check, &QCheckBox::toggled, this, &ChatCard::enabled_toggled);
    // Enter and the apply button send the same text, and nothing is sent on each keystroke, only
    // when the player confirms.
    connect(m_blocked_words, &QLineEdit::returnPressed, this,
        [this] { emit blocked_words_entered(m_blocked_words->text()); });
    connect(apply_words, &QPushButton::clicked, this, [this] { emit blocked_words_entered(m_blocked_words->text()); });
    // A change to any one switch sends all four current states together, so the receiver never has
    // to work out which box moved. For example, unticking gifts while the others are on emits
    // (true, true, false, true).
    for (QCheckBox* check : { m_raids, m_subscriptions, m_gifts, m_cheers }) {
        connect(check, &QCheckBox::toggled, this, [this] {
            emit event_switches_changed(
                m_raids->isChecked(), m_subscriptions->isChecked(), m_gifts->isChecked(), m_cheers->isChecked());
        });
    }
    connect(m_channel, &QLineEdit::returnPressed, this, [this] { emit channel_entered(m_channel->text()); });
    connect(apply, &QPushButton::clicked, this, [this] { emit channel_entered(m_channel->text()); });
    // The starting state is off, with an empty channel, the connection shown as オフ, the no-lines
    // placeholder and all four events on. The switches are blocked inside these calls, so nothing
    // is emitted.
    set_state(false, QString(), QString(), {});
    set_filters({}, true, true, true, true);
}

void ChatCard::set_state(bool enabled, const QString& channel, const QString& connection, const QStringList& recent)
{
    // Shown as it is, without echoing the change back as a new request.
    const QSignalBlocker blocker(m_check);
    m_check->setChecked(enabled);
    // A refresh while the player is typing would replace their half-typed channel, so the field is
    // updated only when it lacks focus.
    if (!m_channel->hasFocus()) {
        m_channel->setText(channel);
    }
    // An empty connection text shows as オフ and an empty list shows a placeholder; otherwise there
    // is one line per chat message.
    m_connection->setText(connection.isEmpty() ? QStringLiteral("オフ") : connection);
    m_lines->setText(recent.isEmpty() ? QStringLiteral("（まだありません）") : recent.join(QLatin1Char('\n')));
}

void ChatCard::set_filters(const QStringList& blocked_words, bool raids, bool subscriptions, bool gifts, bool cheers)
{
    // The same focus rule applies to the blocked words, which are joined back with 、 (for example
    // {"a", "b"} becomes "a、b").
    if (!m_blocked_words->hasFocus()) {
        m_blocked_words->setText(blocked_words.join(QStringLiteral("、")));
    }
    const std::pair<QCheckBox*, bool> shown[]
        = { { m_raids, raids }, { m_subscriptions, subscriptions }, { m_gifts, gifts }, { m_cheers, cheers } };
    for (const auto& [check, on] : shown) {
        // There is one blocker per switch for the loop body, so setting all four boxes emits no
        // event_switches_changed at all.
        const QSignalBlocker blocker(check);
        check->setChecked(on);
    }
}

} // namespace brivane
