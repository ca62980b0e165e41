#include "overlay/mouth_motion.h"

#include <cmath>

namespace brivane {

void MouthMotion::add_level(double level, double now_seconds)
{
    m_level = std::isfinite(level) && level > 0.0 ? level : 0.0;
    m_level_at = now_seconds;
}

bool MouthMotion::update(double now_seconds)
{
    const double level = now_seconds - m_level_at > SILENT_AFTER_SECONDS ? 0.0 : m_level;
    const bool wanted = m_open ? level >= CLOSE_LEVEL : level >= OPEN_LEVEL;
    if (wanted == m_open || now_seconds - m_changed_at < HOLD_SECONDS) {
        return false;
    }
    m_open = wanted;
    m_changed_at = now_seconds;
    return true;
}

bool MouthMotion::is_settled(double now_seconds) const
{
    return !m_open && now_seconds - m_level_at > SILENT_AFTER_SECONDS;
}

} // namespace brivane
