#include "chat/viewer_chat.h"

#include "chat/chat_channel.h"
#include "common/atomic_file.h"
#include "common/text.h"

namespace brivane {

ViewerChat::ViewerChat(
    const std::filesystem::path& root, MonotonicClock clock, TwitchChatTuning tuning, QObject* parent)
    : QObject(parent)
    , m_store(root)
    , m_settings(m_store.load())
    , m_log(root,
          [this](const std::string& line, const std::string& level) {
              emit log_emitted(QString::fromStdString(line), QString::fromStdString(level));
          })
    , m_tuning(std::move(tuning))
    , m_filter(viewer_badge_level_from(m_settings.min_viewer_badge))
    , m_batcher(m_settings.batch_seconds, std::move(clock))
{
    m_poll.setInterval(POLL_MS);
    connect(&m_poll, &QTimer::timeout, this, &ViewerChat::_poll);
}

ViewerChat::~ViewerChat()
{
    m_poll.stop();
    m_client.reset(); // stops; no report begins afterwards
}

void ViewerChat::start()
{
    _apply();
}

QStringList ViewerChat::recent_lines() const
{
    return QStringList(m_recent.begin(), m_recent.end());
}

void ViewerChat::set_enabled(bool enabled)
{
    if (enabled == m_settings.enabled) {
        _report();
        return;
    }
    ChatSettings changed = m_settings;
    changed.enabled = enabled;
    _save(changed);
    _apply();
}

void ViewerChat::set_channel(const QString& typed)
{
    const std::optional<std::string> channel = normalised_channel(typed.toStdString());
    if (!channel && !typed.trimmed().isEmpty()) {
        m_connection_text = QStringLiteral("チャンネル名は英小文字・数字・_ の25文字までです（例: my_channel）");
        _report();
        return;
    }
    const std::string value = channel.value_or(std::string());
    if (value == m_settings.channel) {
        _report();
        return;
    }
    ChatSettings changed = m_settings;
    changed.channel = value;
    _save(changed);
    _apply();
}

void ViewerChat::_save(const ChatSettings& changed)
{
    try {
        m_store.save(changed);
    } catch (const FileError& error) {
        // The change still holds for this run; only remembering it failed.
        m_log.write(std::string("チャットの設定を保存できません: ") + error.what(), "error");
    }
    m_settings = changed;
}

void ViewerChat::_apply()
{
    const bool wanted = m_settings.enabled && !m_settings.channel.empty();
    if (m_client && (!wanted || m_client->channel() != m_settings.channel)) {
        m_client.reset();
        m_log.write("Chat closed");
        // What the closed connection still said belongs to it, not to the next one.
        std::lock_guard lock(m_inbox->mutex);
        m_inbox->messages.clear();
        m_inbox->states.clear();
    }
    m_batcher.clear();
    if (!m_settings.enabled) {
        m_connection_text = QStringLiteral("オフ");
        m_poll.stop();
    } else if (m_settings.channel.empty()) {
        m_connection_text = QStringLiteral("チャンネル名を入れてください");
        m_poll.stop();
    } else if (!m_client) {
        m_recent.clear();
        const std::weak_ptr<Inbox> inbox = m_inbox;
        TwitchChatCallbacks callbacks;
        callbacks.on_state = [inbox](ChatConnectionState state, const std::string& detail) {
            if (const auto box = inbox.lock()) {
                std::lock_guard lock(box->mutex);
                box->states.emplace_back(state, detail);
            }
        };
        callbacks.on_message = [inbox](const ChatMessage& message) {
            if (const auto box = inbox.lock()) {
                std::lock_guard lock(box->mutex);
                // A flood between two polls keeps only what the card and a batch could use.
                if (box->messages.size() < 4 * ChatBatcher::MAX_BATCH_MESSAGES) {
                    box->messages.push_back(message);
                }
            }
        };
        callbacks.on_log = [inbox](const std::string& line) {
            if (const auto box = inbox.lock()) {
                std::lock_guard lock(box->mutex);
                box->log_lines.push_back(line);
            }
        };
        m_connection_text = QStringLiteral("接続中…");
        m_client = std::make_unique<TwitchChatClient>(m_settings.channel, std::move(callbacks), m_tuning);
        m_log.write("Chat connecting to #" + m_settings.channel);
        m_poll.start();
        m_client->start();
    }
    _report();
}

void ViewerChat::_poll()
{
    Inbox taken;
    {
        std::lock_guard lock(m_inbox->mutex);
        taken.messages.swap(m_inbox->messages);
        taken.states.swap(m_inbox->states);
        taken.log_lines.swap(m_inbox->log_lines);
    }
    for (const std::string& line : taken.log_lines) {
        m_log.write(line);
    }
    for (const auto& [state, detail] : taken.states) {
        _on_state(state, detail);
    }
    for (const ChatMessage& message : taken.messages) {
        const std::optional<ChatMessage> kept = m_filter.accept(message);
        _remember(message, kept.has_value());
        if (kept) {
            m_batcher.add(*kept);
        }
    }
    const bool changed = !taken.states.empty() || !taken.messages.empty();
    if (const auto batch = m_batcher.due_batch(); batch && m_sink && m_sink(*batch)) {
        m_log.write("Chat: " + std::to_string(m_batcher.waiting()) + " viewer lines handed to the AI");
        m_batcher.batch_sent();
    }
    if (changed) {
        _report();
    }
}

void ViewerChat::_on_state(ChatConnectionState state, const std::string& detail)
{
    const QString channel = QString::fromStdString("#" + m_settings.channel);
    switch (state) {
    case ChatConnectionState::connecting:
        m_connection_text = QStringLiteral("接続中…");
        break;
    case ChatConnectionState::joined:
        m_connection_text = QStringLiteral("%1 のチャットを読んでいます").arg(channel);
        break;
    case ChatConnectionState::retrying:
        m_connection_text
            = QStringLiteral("切断されました。%1秒後につなぎ直します").arg(QString::fromStdString(detail));
        break;
    case ChatConnectionState::stopped:
        m_connection_text = QStringLiteral("オフ");
        break;
    case ChatConnectionState::failed:
        m_connection_text = QStringLiteral("チャットにつなげません: %1").arg(QString::fromStdString(detail));
        m_log.write(m_connection_text.toStdString(), "warning");
        break;
    }
}

void ViewerChat::_remember(const ChatMessage& seen, bool kept)
{
    // Shown as text in a label, but cleaned all the same: one line per message, no controls.
    QString line = QString::fromStdString(
        truncate_code_points(without_control_characters(seen.name), ChatFilter::MAX_NAME_CHARS) + ": "
        + truncate_code_points(without_control_characters(seen.text), ChatFilter::MAX_TEXT_CHARS));
    if (!kept) {
        line.prepend(QStringLiteral("（AIに渡さない）"));
    }
    m_recent.push_back(line);
    while (m_recent.size() > RECENT_LINES) {
        m_recent.pop_front();
    }
}

void ViewerChat::_report()
{
    emit state_changed(
        m_settings.enabled, QString::fromStdString(m_settings.channel), m_connection_text, recent_lines());
}

} // namespace brivane
