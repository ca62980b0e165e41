#pragma once
// The stream-chat rows both provider windows show: the switch, the channel field, the state of
// the connection and the last chat lines seen. It only shows what it is given and tells what the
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

signals:
    void enabled_toggled(bool enabled);
    // The channel as typed, after the player finished editing it.
    void channel_entered(const QString& typed);

private:
    QCheckBox* m_check = nullptr;
    QLineEdit* m_channel = nullptr;
    QLabel* m_connection = nullptr;
    QLabel* m_lines = nullptr;
};

} // namespace brivane
