#include "support/scoped_environment.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdlib>

namespace brivane::test {

namespace {

void set_or_remove(const std::string& name, const char* value)
{
    if (value != nullptr) {
        qputenv(name.c_str(), QByteArray(value));
    } else {
        qunsetenv(name.c_str());
    }
}

} // namespace

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value)
    : m_name(name)
{
    if (const char* old = std::getenv(name)) {
        m_old = old;
    }
    set_or_remove(m_name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    set_or_remove(m_name, m_old ? m_old->c_str() : nullptr);
}

} // namespace brivane::test
