#pragma once
// Whether the player's voice reaches the service: closed while the player has muted the
// microphone, and, when push-to-talk is in use, except while its key is held. A closed gate does
// not stop the stream: each block becomes silence of the same length, so the service keeps
// receiving steady audio and its voice detection ends a turn cleanly; the level meter shows 0.
//
// Every member may be called from any thread; `apply` and `level` run on the audio thread and
// only read two atomics.

#include <atomic>
#include <string>

namespace brivane {

class MicrophoneGate {
public:
    void set_muted(bool muted);
    // Flips the mute and returns the new state.
    bool toggle_muted();
    [[nodiscard]] bool muted() const;

    // Push-to-talk in use: the gate opens only while the key is held.
    void set_push_to_talk(bool in_use);
    void set_talk_held(bool held);

    [[nodiscard]] bool open() const noexcept;

    // Turns `pcm` into silence when the gate is closed.
    void apply(std::string& pcm) const noexcept;
    // The meter's level: 0 while the gate is closed.
    [[nodiscard]] double level(double measured) const noexcept { return open() ? measured : 0.0; }

private:
    std::atomic<bool> m_muted { false };
    std::atomic<bool> m_push_to_talk { false };
    std::atomic<bool> m_talk_held { false };
};

} // namespace brivane
