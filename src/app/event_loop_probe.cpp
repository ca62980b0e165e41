#include "app/event_loop_probe.h"

#include "common/heap_memory.h"
#include "logging/app_logger.h"

#include <algorithm>
#include <string>
#include <utility>

namespace brivane {

EventLoopProbe::EventLoopProbe(std::function<std::string()> extra_report, QObject* parent)
    : QObject(parent)
    , m_extra_report(std::move(extra_report))
{
    // A precise timer: a coarse one may fire 5 % early or late by design, which is not lag.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(PROBE_INTERVAL_MS);
    connect(&m_timer, &QTimer::timeout, this, &EventLoopProbe::_on_probe);
    m_clock.start();
    m_due_ms = PROBE_INTERVAL_MS;
    m_report_at_ms = REPORT_SECONDS * 1000;
    m_timer.start();
}

void EventLoopProbe::_on_probe()
{
    const qint64 now_ms = m_clock.elapsed();
    m_max_lag_ms = std::max(m_max_lag_ms, now_ms - m_due_ms);
    // The next due time counts from now: one long stall is one lag, not a run of them.
    m_due_ms = now_ms + PROBE_INTERVAL_MS;
    if (now_ms >= m_report_at_ms) {
        AppLogger::write_debug("Event loop lag: max " + std::to_string(m_max_lag_ms) + " ms");
        if (const long long heap_bytes = heap_bytes_in_use(); heap_bytes >= 0) {
            AppLogger::write_debug("Heap in use: " + std::to_string(heap_bytes) + " bytes");
        }
        if (m_extra_report) {
            if (const std::string line = m_extra_report(); !line.empty()) {
                AppLogger::write_debug(line);
            }
        }
        m_max_lag_ms = 0;
        m_report_at_ms = now_ms + REPORT_SECONDS * 1000;
    }
}

} // namespace brivane
