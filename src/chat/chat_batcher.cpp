/*
 * Queues chat messages and stream events in one deque in arrival order, numbering each entry.
 * due_batch first drops entries older than MAX_MESSAGE_AGE_SECONDS. It then waits until
 * m_batch_seconds have passed since the last sent batch and frames the entries already held for
 * HOLD_SECONDS, shrinking the batch until it fits MAX_FRAMED_CHARS. batch_sent must follow a
 * successful send. It removes only the entries numbered up to what due_batch offered, so entries
 * that arrived in between stay queued.
 */
#include "chat/chat_batcher.h"

#include "chat/chat_framing.h"
#include "common/text.h"

#include <algorithm>
#include <vector>

namespace brivane {

namespace {

// Below this a streamer's chat would answer itself all the time.
constexpr double MIN_BATCH_SECONDS = 5.0;
// Batch periods are clamped: 2 s becomes 5 s and 1000 s becomes 600 s.
constexpr double MAX_BATCH_SECONDS = 600.0;

template <typename Item> std::size_t count_of(const auto& waiting)
{
    return static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(),
        [](const auto& entry) { return std::holds_alternative<Item>(entry.item); }));
}

template <typename Item> void drop_oldest(auto& waiting)
{
    const auto oldest = std::find_if(waiting.begin(), waiting.end(),
        [](const auto& entry) { return std::holds_alternative<Item>(entry.item); });
    if (oldest != waiting.end()) {
        waiting.erase(oldest);
    }
}

} // namespace

ChatBatcher::ChatBatcher(double batch_seconds, MonotonicClock clock, MarkerSource markers)
    : m_batch_seconds(std::clamp(batch_seconds, MIN_BATCH_SECONDS, MAX_BATCH_SECONDS))
    , m_clock(std::move(clock))
    , m_markers(std::move(markers))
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

void ChatBatcher::_push(std::variant<ChatMessage, StreamEvent> item, std::optional<double> received_at)
{
    // Entries without a receive time are stamped with now(). Messages and events are capped
    // separately, each losing its oldest entry.
    m_waiting.push_back({ std::move(item), received_at.value_or(now()), m_next_number++ });
    while (count_of<ChatMessage>(m_waiting) > MAX_BATCH_MESSAGES) {
        drop_oldest<ChatMessage>(m_waiting);
    }
    while (count_of<StreamEvent>(m_waiting) > MAX_BATCH_EVENTS) {
        drop_oldest<StreamEvent>(m_waiting);
    }
}

void ChatBatcher::add(ChatMessage message, std::optional<double> received_at)
{
    _push(std::move(message), received_at);
}

void ChatBatcher::add(StreamEvent event, std::optional<double> received_at)
{
    _push(std::move(event), received_at);
}

std::size_t ChatBatcher::apply(const ChatModeration& moderation)
{
    // Message scope matches an exact id, viewer scope matches the login case-insensitively in
    // ASCII, and everyone scope matches every entry. An empty target matches nothing.
    const auto named = [&moderation](const Waiting& entry) {
        const auto [id, login] = std::visit(
            [](const auto& item) { return std::pair<std::string_view, std::string_view>(item.id, item.login); },
            entry.item);
        switch (moderation.scope) {
        case ChatModeration::Scope::message:
            return !moderation.target.empty() && id == moderation.target;
        case ChatModeration::Scope::viewer:
            return !moderation.target.empty() && ascii_lower(login) == ascii_lower(moderation.target);
        case ChatModeration::Scope::everyone:
            return true;
        }
        return false;
    };
    const std::size_t before = m_waiting.size();
    std::erase_if(m_waiting, named);
    // Returns how many entries were removed.
    return before - m_waiting.size();
}

std::optional<std::string> ChatBatcher::due_batch()
{
    const double current = now();
    // Pruning stops at the first entry young enough, because the front is the oldest.
    while (!m_waiting.empty() && current - m_waiting.front().received_at > MAX_MESSAGE_AGE_SECONDS) {
        m_waiting.pop_front();
    }
    // Before the first sent batch m_last_batch_at is unset, so a batch may go out at once.
    if (m_last_batch_at && current - *m_last_batch_at < m_batch_seconds) {
        return std::nullopt;
    }
    // One marker serves every shrinking attempt in this call.
    const std::string marker = m_markers ? m_markers() : new_batch_marker();
    while (true) {
        std::vector<StreamEvent> events;
        std::vector<ChatMessage> lines;
        std::uint64_t through = 0;
        // Arrival order is time order: the held lines are the newest.
        for (const Waiting& entry : m_waiting) {
            if (current - entry.received_at < HOLD_SECONDS) {
                break;
            }
            if (const auto* message = std::get_if<ChatMessage>(&entry.item)) {
                lines.push_back(*message);
            } else {
                events.push_back(std::get<StreamEvent>(entry.item));
            }
            // Included entries form a prefix of the queue, so through is the number of the last
            // one.
            through = entry.number;
        }
        if (lines.empty() && events.empty()) {
            return std::nullopt;
        }
        std::string framed = frame_chat_batch(events, lines, marker);
        if (code_point_count(framed) <= MAX_FRAMED_CHARS) {
            m_offered_through = through;
            return framed;
        }
        // Too long for one request: the oldest line (else the oldest event) gives way.
        if (!lines.empty()) {
            // The oldest message in the queue is also the oldest in the batch, because the batch
            // is a prefix. Each pass removes one entry, so the loop ends at the latest when
            // nothing is left to frame.
            drop_oldest<ChatMessage>(m_waiting);
        } else {
            drop_oldest<StreamEvent>(m_waiting);
        }
    }
}

void ChatBatcher::batch_sent()
{
    // Entries added after due_batch carry higher numbers and survive.
    std::erase_if(m_waiting, [this](const Waiting& entry) { return entry.number <= m_offered_through; });
    m_last_batch_at = now();
}

void ChatBatcher::clear()
{
    // Only the queue is emptied. The time of the last sent batch and the entry numbering carry on.
    m_waiting.clear();
}

} // namespace brivane
