#pragma once
// The stream's chat as one piece of the program: `chat.json`, the connection to the channel, the
// filter, moderators' deletions and the batches for the companion. Both windows show its state
// (switch, channel, the connection, the last lines seen as the companion got them, the blocked
// words and the kinds of stream event heard) and change it; a batch goes to whichever session runs through
// the batch sink, which answers whether the session took it (its own limits decide). A failure
// here is reported and never touches a session.
//
// Lives on the GUI thread. The client's reports arrive on its reader thread and wait in an inbox
// that a GUI timer empties, so no Qt object is touched from another thread.

#include "chat/chat_batcher.h"
#include "chat/chat_filter.h"
#include "chat/chat_settings.h"
#include "chat/twitch_chat_client.h"
#include "logging/app_logger.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace brivane {

class ViewerChat : public QObject {
    Q_OBJECT

public:
    static constexpr int RECENT_LINES = 5;
    static constexpr int POLL_MS = 250;
    // Takes a framed batch; true when the running session sent it on.
    using BatchSink = std::function<bool(const std::string& batch)>;

    // Reads `chat.json` in `root` and opens the log there; connects to nothing yet.
    explicit ViewerChat(const std::filesystem::path& root, MonotonicClock clock = {}, TwitchChatTuning tuning = {},
        QObject* parent = nullptr);
    ~ViewerChat() override;

    // Connects when the settings say so.
    void start();
    void set_batch_sink(BatchSink sink) { m_sink = std::move(sink); }

    [[nodiscard]] const ChatSettings& settings() const { return m_settings; }
    [[nodiscard]] QString connection_text() const { return m_connection_text; }
    [[nodiscard]] QStringList recent_lines() const;

public slots:
    // The player's switch and channel field: saved to `chat.json`, then applied.
    void set_enabled(bool enabled);
    void set_channel(const QString& typed);
    // The blocked words as typed, separated by commas or line breaks.
    void set_blocked_words(const QString& typed);
    void set_event_switches(bool raids, bool subscriptions, bool gifts, bool cheers);

signals:
    void state_changed(bool enabled, const QString& channel, const QString& connection, const QStringList& recent);
    // At start() and after each change of the blocked words or the event switches.
    void filters_changed(const QStringList& blocked_words, bool raids, bool subscriptions, bool gifts, bool cheers);
    void log_emitted(const QString& line, const QString& level);

private:
    using Input = std::variant<ChatMessage, StreamEvent, ChatModeration>;
    struct Inbox {
        std::mutex mutex;
        std::vector<Input> inputs; // in arrival order: a deletion follows the line it deletes
        std::vector<Input> reading; // the frame being read, handed to `inputs` whole
        std::size_t lines = 0; // messages and events among the inputs and the frame being read
        std::vector<std::pair<ChatConnectionState, std::string>> states;
        std::vector<std::string> log_lines;
    };
    // A line of the card, with what a moderator's action is matched against.
    struct Recent {
        QString line;
        std::string id;
        std::string login;
    };

    void _save(const ChatSettings& changed);
    void _apply();
    void _poll();
    void _on_state(ChatConnectionState state, const std::string& detail);
    void _take(const ChatMessage& message, double received_at);
    void _take(const StreamEvent& event, double received_at);
    void _take(const ChatModeration& moderation, double received_at);
    void _remember(QString line, bool kept, const std::string& id, const std::string& login);
    void _apply_filters();
    void _report();
    void _report_filters();

    ChatStore m_store;
    ChatSettings m_settings;
    AppLogger m_log;
    const TwitchChatTuning m_tuning;
    ChatFilter m_filter;
    ChatBatcher m_batcher;
    BatchSink m_sink;
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    std::unique_ptr<TwitchChatClient> m_client;
    std::deque<Recent> m_recent;
    QString m_connection_text;
    QTimer m_poll;
};

} // namespace brivane
