/*
 * Runs viewer chat for the Qt side, holding the saved settings, a TwitchChatClient, a filter, and
 * a batcher that gathers kept lines for the model. The client's callbacks run on its reader thread
 * and only append to a mutex-guarded Inbox, reached through a weak_ptr. A QTimer poll on the Qt
 * thread drains that inbox: it writes the log lines, applies state changes, filters each message
 * or event, applies moderation, and hands a due batch to m_sink. Each setter saves a changed
 * setting, then reconnects or refilters, and the card is refreshed through state_changed and
 * filters_changed.
 */
#include "chat/viewer_chat.h"

#include "chat/chat_channel.h"
#include "chat/chat_framing.h"
#include "chat/chat_text.h"
#include "common/atomic_file.h"
#include "common/text.h"

namespace brivane {

namespace {

// A hostile server cannot grow the inbox: what arrives beyond this before the next poll is dropped.
constexpr std::size_t MAX_INBOX_INPUTS = 256;

} // namespace

// m_settings is loaded from m_store, and m_filter and m_batcher are built from m_settings, so each
// depends on the one before it already being constructed.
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
    // The timer is only configured here; _apply starts it once a client exists.
    _apply_filters();
    m_poll.setInterval(POLL_MS);
    connect(&m_poll, &QTimer::timeout, this, &ViewerChat::_poll);
}

ViewerChat::~ViewerChat()
{
    // The timer stops before the client is reset; resetting the client stops the connection.
    m_poll.stop();
    m_client.reset(); // stops; no report begins afterwards
}

void ViewerChat::start()
{
    // Filters are reported first, then _apply connects if the settings allow it.
    _report_filters();
    _apply();
}

QStringList ViewerChat::recent_lines() const
{
    QStringList lines;
    for (const Recent& recent : m_recent) {
        lines.push_back(recent.line);
    }
    return lines;
}

void ViewerChat::set_blocked_words(const QString& typed)
{
    ChatSettings changed = m_settings;
    changed.blocked_words = blocked_words_from(typed.toStdString());
    // Saves and refilters only on a real change, but always reports, so the card shows the list as
    // blocked_words_from normalised it.
    if (changed.blocked_words != m_settings.blocked_words) {
        _save(changed);
        _apply_filters();
    }
    _report_filters();
}

void ViewerChat::set_event_switches(bool raids, bool subscriptions, bool gifts, bool cheers)
{
    ChatSettings changed = m_settings;
    changed.set_event_switches({ raids, subscriptions, gifts, cheers });
    // Compares the whole settings, so only a real change of the switches is saved.
    if (!(changed == m_settings)) {
        _save(changed);
        _apply_filters();
    }
    _report_filters();
}

void ViewerChat::_apply_filters()
{
    m_filter.set_blocked_words(m_settings.blocked_words);
    m_filter.set_event_switches(m_settings.event_switches());
}

void ViewerChat::set_enabled(bool enabled)
{
    // When nothing changes, there is no save and no reconnect, only a fresh report.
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
    // A non-empty entry that does not normalise keeps the old channel and only shows the naming
    // rule. A blank entry falls through as "" and clears the channel.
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
    // m_settings takes the change below even when saving throws FileError.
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
    // The client is dropped when it is no longer wanted or reads another channel. A client that is
    // still wanted for the same channel is kept as it is.
    if (m_client && (!wanted || m_client->channel() != m_settings.channel)) {
        m_client.reset();
        m_log.write("Chat closed");
        // What the closed connection still said belongs to it, not to the next one.
        std::lock_guard lock(m_inbox->mutex);
        // The reset has already stopped the reader, and the inbox is emptied under its lock so
        // that no leftover of the old connection reaches the next poll.
        m_inbox->inputs.clear();
        m_inbox->reading.clear();
        m_inbox->lines = 0;
        m_inbox->states.clear();
    }
    // The batcher is emptied on every apply, even when the client stays.
    m_batcher.clear();
    if (!m_settings.enabled) {
        m_connection_text = QStringLiteral("オフ");
        m_poll.stop();
    } else if (m_settings.channel.empty()) {
        m_connection_text = QStringLiteral("チャンネル名を入れてください");
        m_poll.stop();
    } else if (!m_client) {
        // Recent lines are cleared only when a new client is made.
        m_recent.clear();
        // The callbacks hold only a weak_ptr, so a callback that arrives after the Inbox is gone
        // does nothing.
        const std::weak_ptr<Inbox> inbox = m_inbox;
        TwitchChatCallbacks callbacks;
        callbacks.on_state = [inbox](ChatConnectionState state, const std::string& detail) {
            if (const auto box = inbox.lock()) {
                std::lock_guard lock(box->mutex);
                box->states.emplace_back(state, detail);
            }
        };
        // Lines and events alike: a flood between two polls keeps only what the card and a batch
        // could use.
        const auto take_line = [inbox](auto input) {
            if (const auto box = inbox.lock()) {
                std::lock_guard lock(box->mutex);
                // Messages and events count toward lines, which is capped at four times
                // MAX_BATCH_MESSAGES between polls. All inputs, both staged and finished, share
                // the MAX_INBOX_INPUTS bound.
                if (box->lines < 4 * ChatBatcher::MAX_BATCH_MESSAGES
                    && box->inputs.size() + box->reading.size() < MAX_INBOX_INPUTS) {
                    box->reading.emplace_back(std::move(input));
                    ++box->lines;
                }
            }
        };
        callbacks.on_message = [take_line](const ChatMessage& message) { take_line(message); };
        callbacks.on_event = [take_line](const StreamEvent& event) { take_line(event); };
        callbacks.on_moderation = [inbox](const ChatModeration& moderation) {
            if (const auto box = inbox.lock()) {
                std::lock_guard lock(box->mutex);
                // Never crowded out by a flood of lines: those have their own, lower bound.
                if (box->inputs.size() + box->reading.size() < MAX_INBOX_INPUTS) {
                    // Moderation is bounded only by MAX_INBOX_INPUTS.
                    box->reading.emplace_back(moderation);
                }
            }
        };
        // A frame's lines reach the poll together: one poll never splits them between batches.
        callbacks.on_frame_read = [inbox] {
            if (const auto box = inbox.lock()) {
                std::lock_guard lock(box->mutex);
                // The staged inputs of the frame move to inputs together, so a poll sees either
                // all of a frame or none of it.
                std::move(box->reading.begin(), box->reading.end(), std::back_inserter(box->inputs));
                box->reading.clear();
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
        // Only finished frames are taken; inputs still in reading wait for a later poll.
        taken.inputs.swap(m_inbox->inputs);
        // lines is reset to the messages and events of the unfinished frame, so the line cap
        // starts over after each poll.
        m_inbox->lines = static_cast<std::size_t>(std::count_if(m_inbox->reading.begin(), m_inbox->reading.end(),
            [](const Input& input) { return !std::holds_alternative<ChatModeration>(input); }));
        taken.states.swap(m_inbox->states);
        taken.log_lines.swap(m_inbox->log_lines);
    }
    for (const std::string& line : taken.log_lines) {
        m_log.write(line);
    }
    // States are applied before inputs, so the connection text is current when the report is sent.
    for (const auto& [state, detail] : taken.states) {
        _on_state(state, detail);
    }
    // One arrival time for all a poll takes: the filter takes its time over each line, and lines
    // stamped one by one could leave the hold in two polls and go to the model in two batches.
    const double received_at = m_batcher.now();
    for (const Input& input : taken.inputs) {
        std::visit([this, received_at](const auto& item) { _take(item, received_at); }, input);
    }
    const bool changed = !taken.states.empty() || !taken.inputs.empty();
    // batch_sent is called only when a sink is set and that sink accepts the batch.
    if (const auto batch = m_batcher.due_batch(); batch && m_sink && m_sink(*batch)) {
        m_batcher.batch_sent();
        m_log.write("Chat: viewer lines handed to the AI");
    }
    // Reports only when states or inputs arrived; a sent batch alone does not report.
    if (changed) {
        _report();
    }
}

void ViewerChat::_take(const ChatMessage& message, double received_at)
{
    const std::optional<ChatMessage> kept = m_filter.accept(message);
    // The card shows a kept line exactly as the companion gets it; a dropped one cleaned all the
    // same (one line, nothing hidden), shown as text in a label.
    const QString line = kept
        ? QString::fromStdString(kept->name + ": " + kept->text)
        : QString::fromStdString(truncate_code_points(cleaned_viewer_text(message.name), ChatFilter::MAX_NAME_CHARS)
            + ": " + truncate_code_points(cleaned_viewer_text(message.text), ChatFilter::MAX_TEXT_CHARS));
    // Dropped lines are remembered too, with their id and login, so later moderation can still
    // find them.
    _remember(line, kept.has_value(), message.id, message.login);
    if (kept) {
        m_batcher.add(*kept, received_at);
    }
}

void ViewerChat::_take(const StreamEvent& event, double received_at)
{
    const std::optional<StreamEvent> kept = m_filter.accept_event(event);
    // A dropped event is still shown, with its name, recipient and text cleaned and cut to the
    // filter's limits.
    StreamEvent shown = kept.value_or(event);
    if (!kept) {
        shown.name = truncate_code_points(cleaned_viewer_text(event.name), ChatFilter::MAX_NAME_CHARS);
        shown.recipient = truncate_code_points(cleaned_viewer_text(event.recipient), ChatFilter::MAX_NAME_CHARS);
        shown.text = truncate_code_points(cleaned_viewer_text(event.text), ChatFilter::MAX_TEXT_CHARS);
    }
    _remember(QStringLiteral("（イベント）") + QString::fromStdString(describe_stream_event(shown)), kept.has_value(),
        event.id, event.login);
    if (kept) {
        m_batcher.add(*kept, received_at);
    }
}

void ViewerChat::_take(const ChatModeration& moderation, double /*received_at*/)
{
    // Lines still waiting in the batcher are removed first, then matching recent lines are
    // replaced by a notice.
    const std::size_t removed = m_batcher.apply(moderation);
    for (Recent& recent : m_recent) {
        // An empty id or login never matches. Logins compare ASCII case-insensitively, e.g. "Aki"
        // matches "aki".
        const bool named = moderation.scope == ChatModeration::Scope::everyone
            || (moderation.scope == ChatModeration::Scope::message && !recent.id.empty()
                && recent.id == moderation.target)
            || (moderation.scope == ChatModeration::Scope::viewer && !recent.login.empty()
                && ascii_lower(recent.login) == ascii_lower(moderation.target));
        if (named) {
            recent.line = QStringLiteral("（モデレーターが削除しました）");
        }
    }
    if (removed > 0) {
        m_log.write("Chat: " + std::to_string(removed) + " waiting lines removed by a moderator");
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
        // Only a failure is also written to the log, as a warning.
        m_log.write(m_connection_text.toStdString(), "warning");
        break;
    }
}

void ViewerChat::_remember(QString line, bool kept, const std::string& id, const std::string& login)
{
    if (!kept) {
        // A line that is not handed on gets a marker prefix.
        line.prepend(QStringLiteral("（AIに渡さない）"));
    }
    m_recent.push_back({ std::move(line), id, login });
    // Keeps only the newest RECENT_LINES entries, dropping from the front.
    while (m_recent.size() > RECENT_LINES) {
        m_recent.pop_front();
    }
}

void ViewerChat::_report()
{
    emit state_changed(
        m_settings.enabled, QString::fromStdString(m_settings.channel), m_connection_text, recent_lines());
}

void ViewerChat::_report_filters()
{
    QStringList words;
    for (const std::string& word : m_settings.blocked_words) {
        words.push_back(QString::fromStdString(word));
    }
    // The react_to_* flags are the values saved through set_event_switches.
    emit filters_changed(words, m_settings.react_to_raids, m_settings.react_to_subscriptions, m_settings.react_to_gifts,
        m_settings.react_to_cheers);
}

} // namespace brivane
