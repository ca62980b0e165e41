#include "support/time_zone_guard.h"

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

namespace brivane::test {

namespace {

void reread_zone()
{
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

} // namespace

TimeZoneGuard::TimeZoneGuard(const char* zone)
{
    m_environment.emplace("TZ", zone);
    reread_zone();
}

TimeZoneGuard::~TimeZoneGuard()
{
    m_environment.reset(); // restores TZ
    reread_zone();
}

void TimeZoneGuard::set(const char* zone)
{
    qputenv("TZ", QByteArray(zone));
    reread_zone();
}

} // namespace brivane::test
