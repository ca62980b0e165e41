#pragma once
// The stream's chat as one piece of the program: `chat.json`, the connection to the channel, the
// filter and the batches for the companion. Both windows show its state (switch, channel, the
// connection, the last lines seen) and change it; a batch goes to whichever session runs through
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

signals:
    void state_changed(bool enabled, const QString& channel, const QString& connection, const QStringList& recent);
    void log_emitted(const QString& line, const QString& level);

private:
    struct Inbox {
        std::mutex mutex;
        std::vector<ChatMessage> messages;
        std::vector<std::pair<ChatConnectionState, std::string>> states;
        std::vector<std::string> log_lines;
    };

    void _save(const ChatSettings& changed);
    void _apply();
    void _poll();
    void _on_state(ChatConnectionState state, const std::string& detail);
    void _remember(const ChatMessage& seen, bool kept);
    void _report();

    ChatStore m_store;
    ChatSettings m_settings;
    AppLogger m_log;
    const TwitchChatTuning m_tuning;
    ChatFilter m_filter;
    ChatBatcher m_batcher;
    BatchSink m_sink;
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    std::unique_ptr<TwitchChatClient> m_client;
    std::deque<QString> m_recent;
    QString m_connection_text;
    QTimer m_poll;
};

} // namespace brivane
