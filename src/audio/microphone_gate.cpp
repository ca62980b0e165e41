#include "audio/microphone_gate.h"

#include <algorithm>

namespace brivane {

void MicrophoneGate::set_muted(bool muted)
{
    m_muted.store(muted);
}

bool MicrophoneGate::toggle_muted()
{
    bool was = m_muted.load();
    while (!m_muted.compare_exchange_weak(was, !was)) { }
    return !was;
}

bool MicrophoneGate::muted() const
{
    return m_muted.load();
}

void MicrophoneGate::set_push_to_talk(bool in_use)
{
    m_push_to_talk.store(in_use);
    if (!in_use) {
        m_talk_held.store(false);
    }
}

void MicrophoneGate::set_talk_held(bool held)
{
    m_talk_held.store(held);
}

bool MicrophoneGate::open() const noexcept
{
    if (m_muted.load(std::memory_order_relaxed)) {
        return false;
    }
    return !m_push_to_talk.load(std::memory_order_relaxed) || m_talk_held.load(std::memory_order_relaxed);
}

void MicrophoneGate::apply(std::string& pcm) const noexcept
{
    if (!open()) {
        std::fill(pcm.begin(), pcm.end(), '\0');
    }
}

} // namespace brivane
