#pragma once
// The cost of each reply, for one log line after it: the growth of the session's estimate since
// the previous reply ended, so that everything billed for one exchange (the player's audio, the
// images sent meanwhile, the voice) is shown with the reply that answered it.
//
// Thread-safe: replies end on a client thread while `reset` comes from the GUI thread.

#include "common/converters.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace brivane {

// A whole-number token count from a usage object the server sent. Missing, null, unreadable,
// negative and implausibly large values (beyond 2^53, where a double stops counting whole numbers)
// count as 0: a broken reply can neither lower the spend nor blow it up.
[[nodiscard]] std::int64_t usage_token_count(const Json& usage, std::string_view key);

class ReplyCostMeter {
public:
    // A new session: its estimate starts again from 0.
    void reset();

    // The line for a reply that ended with the session's estimate at `session_cost_usd`, e.g.
    // "Reply cost ≈ $0.0042 · tokens in 1234 / out 56".
    [[nodiscard]] std::string reply_line(
        double session_cost_usd, std::int64_t input_tokens, std::int64_t output_tokens);

private:
    std::mutex m_mutex;
    double m_cost_at_last_reply = 0.0;
};

} // namespace brivane
