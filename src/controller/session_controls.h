#pragma once
// The steps on a running session that both stacks take alike, for the controllers' shared slots.
// Implemented by the session skeleton; every call is safe from the GUI thread at any time.

#include "audio/microphone_gate.h"
#include "common/audio_output.h"

#include <string>

namespace brivane {

class SessionControls {
public:
    virtual ~SessionControls() = default;
    [[nodiscard]] virtual bool is_running() const = 0;
    virtual void stop() = 0;
    virtual void set_microphone_enabled(bool enabled) = 0;
    virtual void set_ai_audio_enabled(bool enabled) = 0;
    virtual void set_echo_cancellation_enabled(bool enabled) = 0;
    virtual void set_output_volume(AudioOutput output, double volume) = 0;
    [[nodiscard]] virtual MicrophoneGate& microphone_gate() = 0;
};

} // namespace brivane
