#pragma once
// The stream-chat rows both provider windows show: the switch, the channel field, the state of
// the connection, the last chat lines seen, the streamer's blocked words and a switch for each
// kind of stream event the companion hears. It only shows what it is given and tells what the
// player changed; the chat piece of the program decides and answers with set_state().

#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace brivane {

class ChatCard : public QWidget {
    Q_OBJECT

public:
    explicit ChatCard(QWidget* parent = nullptr);

public slots:
    void set_state(bool enabled, const QString& channel, const QString& connection, const QStringList& recent);
    void set_filters(const QStringList& blocked_words, bool raids, bool subscriptions, bool gifts, bool cheers);

signals:
    void enabled_toggled(bool enabled);
    // The channel as typed, after the player finished editing it.
    void channel_entered(const QString& typed);
    // The blocked words as typed, separated by commas, after the player finished editing them.
    void blocked_words_entered(const QString& typed);
    void event_switches_changed(bool raids, bool subscriptions, bool gifts, bool cheers);

private:
    QCheckBox* m_check = nullptr;
    QLineEdit* m_channel = nullptr;
    QLabel* m_connection = nullptr;
    QLabel* m_lines = nullptr;
    QLineEdit* m_blocked_words = nullptr;
    QCheckBox* m_raids = nullptr;
    QCheckBox* m_subscriptions = nullptr;
    QCheckBox* m_gifts = nullptr;
    QCheckBox* m_cheers = nullptr;
};

} // namespace brivane
