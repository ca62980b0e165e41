#include "controller/session_gate.h"

#include <algorithm>

namespace brivane {

void SessionGate::open(std::uint64_t session)
{
    std::lock_guard lock(m_mutex);
    m_open_session = session;
}

void SessionGate::close()
{
    std::lock_guard lock(m_mutex);
    m_open_session = 0;
}

void SessionGate::drain()
{
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(m_mutex);
    m_left.wait(
        lock, [&] { return std::all_of(m_inside.begin(), m_inside.end(), [&](auto id) { return id == self; }); });
}

bool SessionGate::is_open_for(std::uint64_t session) const
{
    std::lock_guard lock(m_mutex);
    return session != 0 && m_open_session == session;
}

bool SessionGate::_enter(std::uint64_t session)
{
    std::lock_guard lock(m_mutex);
    if (session == 0 || m_open_session != session) {
        return false;
    }
    m_inside.push_back(std::this_thread::get_id());
    return true;
}

void SessionGate::_leave()
{
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find(m_inside.begin(), m_inside.end(), std::this_thread::get_id());
        if (it != m_inside.end()) {
            m_inside.erase(it);
        }
    }
    m_left.notify_all();
}

} // namespace brivane
