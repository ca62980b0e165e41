#pragma once
// The policy gate between a notable screen change and a request for an unprompted comment. It
// remembers when the player and the AI last spoke, when the last screen event happened and the
// proactive comments of the last minute, and answers whether the AI may comment now.
//
// One gate lives for one session. Screen events and decisions come from the capture thread,
// speech registrations from the network reader thread, the per-minute count from the GUI thread;
// one lock serialises them all and nothing outside the gate is called while it is held.

#include "common/clock.h"
#include "session/proactive_decision.h"

#include <deque>
#include <mutex>
#include <optional>

namespace brivane {

// Constructor settings, each raised or clamped as described on the fields.
struct ProactiveCommentSettings {
    double minimum_speech_interval = 15.0; // seconds, raised to at least 1.0
    double comment_frequency = 30.0; // seconds, raised to at least the minimum speech interval
    int max_per_minute = 3; // raised to at least 1
    int critical_importance = 85; // clamped to 0..100
};

class ProactiveCommentController {
public:
    // Player speech this recent (seconds) still blocks a critical comment.
    static constexpr double USER_SPEAKING_SECONDS = 1.5;
    // Proactive comments are counted over this span (seconds).
    static constexpr double PROACTIVE_WINDOW_SECONDS = 60.0;

    explicit ProactiveCommentController(
        ProactiveCommentSettings settings = {}, MonotonicClock clock = system_monotonic_clock());

    // Forgets every time and count; the settings stay.
    void reset();

    // Each time argument, when given (0.0 included), replaces the clock reading.
    void register_user_speech(std::optional<double> now = std::nullopt);
    void register_ai_speech(bool proactive = false, std::optional<double> now = std::nullopt);
    void register_screen_event(std::optional<double> now = std::nullopt);

    [[nodiscard]] ProactiveDecision can_comment(double importance, std::optional<double> now = std::nullopt);

    // Proactive comments within the last minute of the clock.
    [[nodiscard]] int proactive_count_last_minute();

    [[nodiscard]] double minimum_speech_interval() const { return m_minimum_speech_interval; }
    [[nodiscard]] double comment_frequency() const { return m_comment_frequency; }
    [[nodiscard]] int max_per_minute() const { return m_max_per_minute; }
    [[nodiscard]] int critical_importance() const { return m_critical_importance; }

    [[nodiscard]] double last_ai_speech_time() const;
    [[nodiscard]] double last_user_speech_time() const;
    [[nodiscard]] double last_screen_event_time() const;

private:
    double _now(std::optional<double> now) const;
    void _prune(double now);

    // Fixed at construction, so readable without the lock.
    double m_minimum_speech_interval;
    double m_comment_frequency;
    int m_max_per_minute;
    int m_critical_importance;
    MonotonicClock m_clock;

    mutable std::recursive_mutex m_mutex;
    double m_last_ai_speech_time = 0.0; // 0 means never
    double m_last_user_speech_time = 0.0;
    double m_last_screen_event_time = 0.0;
    std::deque<double> m_proactive_times; // oldest first
};

} // namespace brivane
