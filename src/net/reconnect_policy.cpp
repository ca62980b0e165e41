#include "net/reconnect_policy.h"

#include <algorithm>

namespace brivane {

ReconnectStep next_reconnect(int attempt, const ConnectionOutcome& outcome)
{
    if (outcome.resume_at_once && outcome.seconds_since_immediate_resume >= IMMEDIATE_RESUME_SPACING_SECONDS) {
        return { 0, 0 };
    }
    const int earlier = outcome.ready_seconds >= STEADY_CONNECTION_SECONDS ? 0 : std::max(attempt, 0);
    const int count = earlier + 1;
    return { count, 1 << std::min(count, LONGEST_RECONNECT_EXPONENT) };
}

} // namespace brivane
