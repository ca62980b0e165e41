#include "audio/stream_timeline.h"

#include <cmath>
#include <cstdlib>

namespace brivane {

StreamTimeline::StreamTimeline(int sample_rate)
    : m_jump(std::llround(JUMP_SECONDS * sample_rate))
    , m_offset_limit(OFFSET_SECONDS * sample_rate)
{
}

std::int64_t StreamTimeline::place(std::int64_t stamp, std::int64_t samples)
{
    const std::int64_t distance = stamp - m_next;
    const bool far_off = distance > m_jump || distance < -m_jump;
    // A single stamp far off is most likely one that was taken late; the stream has jumped when
    // the next one agrees.
    const bool confirmed = far_off && m_pending_jump && std::abs(distance - m_pending_distance) <= m_jump / 2;
    m_pending_jump = far_off && !confirmed;
    m_pending_distance = distance;
    if (!m_started || confirmed) {
        m_started = true;
        m_next = stamp;
        m_offset = 0.0;
    } else if (!far_off) {
        m_offset += OFFSET_WEIGHT * (static_cast<double>(distance) - m_offset);
        if (std::abs(m_offset) > m_offset_limit) {
            const auto step = static_cast<std::int64_t>(std::llround(m_offset));
            m_next += step;
            m_offset -= static_cast<double>(step);
        }
    }
    const std::int64_t start = m_next;
    m_next += samples;
    return start;
}

void StreamTimeline::reset()
{
    m_started = false;
    m_pending_jump = false;
    m_next = 0;
    m_offset = 0.0;
}

} // namespace brivane
