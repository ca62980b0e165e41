#pragma once
// How late the GUI thread's event loop runs its timers: a timer due every PROBE_INTERVAL_MS
// measures how much later than due it fired, and every REPORT_SECONDS the largest delay of that
// stretch goes into the log as a DEBUG record ("Event loop lag: max N ms"). Beside it goes the
// heap the program holds at that moment, as the allocator counts it ("Heap in use: N bytes"):
// unlike resident memory, it does not include what the allocator keeps after it was freed. A
// long run reads both to show that nothing blocks the window and nothing piles up. The owner may
// add a line of its own figures to each report (`extra_report`; empty: none), such as how full the
// windows' log views are, which hold a fixed number of lines and so grow the heap until full.
// Lives on the GUI thread.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <string>

namespace brivane {

class EventLoopProbe : public QObject {
public:
    static constexpr int PROBE_INTERVAL_MS = 100;
    static constexpr int REPORT_SECONDS = 10;

    explicit EventLoopProbe(std::function<std::string()> extra_report = {}, QObject* parent = nullptr);

private:
    void _on_probe();

    std::function<std::string()> m_extra_report;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_due_ms = 0;
    qint64 m_report_at_ms = 0;
    qint64 m_max_lag_ms = 0;
};

} // namespace brivane
