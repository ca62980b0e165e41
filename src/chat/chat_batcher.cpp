#include "chat/chat_batcher.h"

#include <algorithm>

namespace brivane {

namespace {

// Below this a streamer's chat would answer itself all the time.
constexpr double MIN_BATCH_SECONDS = 5.0;
constexpr double MAX_BATCH_SECONDS = 600.0;

} // namespace

std::string frame_viewer_comments(const std::vector<ChatMessage>& messages)
{
    std::string text = VIEWER_COMMENTS_HEADER;
    text += '\n';
    for (const ChatMessage& message : messages) {
        text += message.name + ": " + message.text + '\n';
    }
    text += VIEWER_COMMENTS_NOTE;
    return text;
}

ChatBatcher::ChatBatcher(double batch_seconds, MonotonicClock clock)
    : m_batch_seconds(std::clamp(batch_seconds, MIN_BATCH_SECONDS, MAX_BATCH_SECONDS))
    , m_clock(std::move(clock))
{
}

void ChatBatcher::set_batch_seconds(double batch_seconds)
{
    m_batch_seconds = std::clamp(batch_seconds, MIN_BATCH_SECONDS, MAX_BATCH_SECONDS);
}

double ChatBatcher::now() const
{
    return m_clock ? m_clock() : monotonic_seconds();
}

void ChatBatcher::add(ChatMessage message)
{
    m_waiting.push_back({ std::move(message), now() });
    while (m_waiting.size() > MAX_BATCH_MESSAGES) {
        m_waiting.pop_front();
    }
}

std::optional<std::string> ChatBatcher::due_batch()
{
    const double current = now();
    while (!m_waiting.empty() && current - m_waiting.front().received_at > MAX_MESSAGE_AGE_SECONDS) {
        m_waiting.pop_front();
    }
    if (m_waiting.empty() || (m_last_batch_at && current - *m_last_batch_at < m_batch_seconds)) {
        return std::nullopt;
    }
    std::vector<ChatMessage> messages;
    messages.reserve(m_waiting.size());
    for (const Waiting& waiting : m_waiting) {
        messages.push_back(waiting.message);
    }
    return frame_viewer_comments(messages);
}

void ChatBatcher::batch_sent()
{
    m_waiting.clear();
    m_last_batch_at = now();
}

void ChatBatcher::clear()
{
    m_waiting.clear();
}

} // namespace brivane
