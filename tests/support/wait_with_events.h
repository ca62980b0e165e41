#pragma once
// Waiting for a condition that the Qt event loop of the test's own thread must bring about
// (queued signals, timers): events are processed between polls. Unlike QTest's QTRY_ macros, the
// result is returned, so a GoogleTest assertion can fail on it.

#include "support/wait_until.h"

#include <QCoreApplication>

namespace brivane::test {

template <typename Predicate> bool wait_with_events(Predicate predicate, double seconds = 30.0)
{
    return wait_until(
        [&] {
            QCoreApplication::processEvents();
            return predicate();
        },
        seconds);
}

} // namespace brivane::test
