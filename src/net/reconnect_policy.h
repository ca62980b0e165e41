#pragma once
// How long a dropped connection waits before the next attempt.
//
// Failures back off 2, 4, 8, 16 seconds and then stay at 16. A connection that stayed ready for a
// good while was not a failure: the count starts again after it. A connection the server ended
// on notice (it announced the end and handed out a way to resume) is resumed at once, at most
// once in a few seconds: a server that gives its notice right after every connect gets the
// backoff of a failure instead of an endless stream of new connections.

namespace brivane {

// A connection ready at least this long restarts the count of failed attempts.
inline constexpr double STEADY_CONNECTION_SECONDS = 60.0;
inline constexpr int LONGEST_RECONNECT_EXPONENT = 4; // 2^4 = 16 s
// The shortest time between two immediate resumes.
inline constexpr double IMMEDIATE_RESUME_SPACING_SECONDS = 5.0;
inline constexpr double NO_EARLIER_RESUME = 1e300;

// How the connection that just ended went.
struct ConnectionOutcome {
    double ready_seconds = 0.0; // 0 when it never became ready
    bool resume_at_once = false; // the server ended it on notice
    // Since the last immediate resume of this run; NO_EARLIER_RESUME when there was none.
    double seconds_since_immediate_resume = NO_EARLIER_RESUME;
};

struct ReconnectStep {
    int attempt = 0; // the count to carry to the next drop
    int delay_seconds = 0; // 0: reconnect at once
};

// The step after a connection ended with `outcome`, `attempt` drops having been counted before.
[[nodiscard]] ReconnectStep next_reconnect(int attempt, const ConnectionOutcome& outcome);

} // namespace brivane
