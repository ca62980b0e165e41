#pragma once
// Gathers accepted chat lines and stream events into one batch for the companion, at most one
// batch every `batch_seconds`. Nothing is handed on before it has waited HOLD_SECONDS, so that a
// moderator has time to delete a line or ban its viewer; a moderator's action removes the
// matching waiting lines. A batch the session could not take (the player speaks, the companion
// spoke a moment ago, the budget) stays and grows with newer lines; the oldest lines give way to
// the newest, and lines too old to answer are forgotten.
//
// Not thread-safe: one owner calls it. Time comes from the injected clock, batch markers from the
// injected source (a fresh random marker for every batch by default).

#include "chat/chat_message.h"
#include "chat/chat_moderation.h"
#include "chat/stream_event.h"
#include "common/clock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace brivane {

class ChatBatcher {
public:
    static constexpr double DEFAULT_BATCH_SECONDS = 20.0;
    static constexpr std::size_t MAX_BATCH_MESSAGES = 8;
    static constexpr std::size_t MAX_BATCH_EVENTS = 5;
    // A line waiting longer than this is no longer worth an answer.
    static constexpr double MAX_MESSAGE_AGE_SECONDS = 90.0;
    // How long every line waits before it may be handed on: a moderator's time to remove it.
    static constexpr double HOLD_SECONDS = 3.0;

    using MarkerSource = std::function<std::string()>;

    explicit ChatBatcher(
        double batch_seconds = DEFAULT_BATCH_SECONDS, MonotonicClock clock = {}, MarkerSource markers = {});

    void set_batch_seconds(double batch_seconds);
    // What arrived together should share one `received_at` (a reading of now()): the hold then
    // ends for all of it at once, and a batch never takes the first lines of a frame without the
    // rest. Without it, the time of the call.
    void add(ChatMessage message, std::optional<double> received_at = std::nullopt);
    void add(StreamEvent event, std::optional<double> received_at = std::nullopt);
    // Removes the waiting lines and events the action names; returns how many.
    std::size_t apply(const ChatModeration& moderation);
    // The framed batch (chat_framing.h) when one is due: something has waited HOLD_SECONDS and the
    // last batch is at least `batch_seconds` ago. Taking a look changes nothing but forgetting
    // lines too old, and lines that do not fit into one framed text.
    [[nodiscard]] std::optional<std::string> due_batch();
    // The due batch went to the session: its lines are gone and the interval starts again.
    void batch_sent();
    void clear();
    [[nodiscard]] std::size_t waiting() const { return m_waiting.size(); }
    // The batcher's clock, in seconds.
    [[nodiscard]] double now() const;

private:
    struct Waiting {
        std::variant<ChatMessage, StreamEvent> item;
        double received_at = 0.0;
        std::uint64_t number = 0;
    };
    void _push(std::variant<ChatMessage, StreamEvent> item, std::optional<double> received_at);

    double m_batch_seconds;
    MonotonicClock m_clock;
    MarkerSource m_markers;
    std::deque<Waiting> m_waiting; // in arrival order
    std::uint64_t m_next_number = 1;
    std::uint64_t m_offered_through = 0; // the last waiting number in the batch last looked at
    std::optional<double> m_last_batch_at;
};

} // namespace brivane
