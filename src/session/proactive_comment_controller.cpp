#include "session/proactive_comment_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace brivane {

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();

int whole_importance(double importance)
{
    if (std::isnan(importance)) {
        return 0;
    }
    return static_cast<int>(std::clamp(std::trunc(importance), 0.0, 100.0));
}

double seconds_since(double now, double last)
{
    return last != 0.0 ? now - last : NEVER;
}

} // namespace

ProactiveCommentController::ProactiveCommentController(ProactiveCommentSettings settings, MonotonicClock clock)
    // The order matters: the frequency is compared with the already raised interval.
    : m_minimum_speech_interval(std::max(1.0, settings.minimum_speech_interval))
    , m_comment_frequency(std::max(m_minimum_speech_interval, settings.comment_frequency))
    , m_max_per_minute(std::max(1, settings.max_per_minute))
    , m_critical_importance(std::clamp(settings.critical_importance, 0, 100))
    , m_clock(clock ? std::move(clock) : system_monotonic_clock())
{
}

double ProactiveCommentController::_now(std::optional<double> now) const
{
    return now ? *now : m_clock();
}

void ProactiveCommentController::_prune(double now)
{
    // A comment made exactly a minute ago no longer counts.
    while (!m_proactive_times.empty() && now - m_proactive_times.front() >= PROACTIVE_WINDOW_SECONDS) {
        m_proactive_times.pop_front();
    }
}

void ProactiveCommentController::reset()
{
    std::lock_guard lock(m_mutex);
    m_last_ai_speech_time = 0.0;
    m_last_user_speech_time = 0.0;
    m_last_screen_event_time = 0.0;
    m_proactive_times.clear();
}

void ProactiveCommentController::register_user_speech(std::optional<double> now)
{
    std::lock_guard lock(m_mutex);
    m_last_user_speech_time = _now(now);
}

void ProactiveCommentController::register_ai_speech(bool proactive, std::optional<double> now)
{
    std::lock_guard lock(m_mutex);
    const double at = _now(now);
    m_last_ai_speech_time = at;
    if (proactive) {
        m_proactive_times.push_back(at);
        _prune(at);
    }
}

void ProactiveCommentController::register_screen_event(std::optional<double> now)
{
    std::lock_guard lock(m_mutex);
    m_last_screen_event_time = _now(now);
}

ProactiveDecision ProactiveCommentController::can_comment(double importance, std::optional<double> now)
{
    std::lock_guard lock(m_mutex);
    const double at = _now(now);
    _prune(at);
    const int level = whole_importance(importance);

    if (std::cmp_greater_equal(m_proactive_times.size(), m_max_per_minute)) {
        return { false, "per-minute limit reached" };
    }
    if (m_last_screen_event_time <= 0.0) {
        return { false, "no screen event" };
    }
    const double since_ai = seconds_since(at, m_last_ai_speech_time);
    const double since_user = seconds_since(at, m_last_user_speech_time);

    if (level >= m_critical_importance) {
        if (since_user < USER_SPEAKING_SECONDS) {
            return { false, "user is speaking" };
        }
        if (since_ai < m_minimum_speech_interval) {
            return { false, "minimum speech interval" };
        }
        return { true, "critical event bypassed normal cadence" };
    }
    if (since_ai < m_minimum_speech_interval) {
        return { false, "minimum speech interval" };
    }
    if (since_user < m_minimum_speech_interval) {
        return { false, "recent user speech" };
    }
    if (since_ai < m_comment_frequency) {
        return { false, "normal comment cadence" };
    }
    return { true, "normal cadence window" };
}

int ProactiveCommentController::proactive_count_last_minute()
{
    std::lock_guard lock(m_mutex);
    _prune(m_clock());
    return static_cast<int>(m_proactive_times.size());
}

double ProactiveCommentController::last_ai_speech_time() const
{
    std::lock_guard lock(m_mutex);
    return m_last_ai_speech_time;
}

double ProactiveCommentController::last_user_speech_time() const
{
    std::lock_guard lock(m_mutex);
    return m_last_user_speech_time;
}

double ProactiveCommentController::last_screen_event_time() const
{
    std::lock_guard lock(m_mutex);
    return m_last_screen_event_time;
}

} // namespace brivane
