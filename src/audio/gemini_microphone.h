#pragma once
// The Gemini stack's microphone: 16 kHz, 640-frame (40 ms, 1280-byte) blocks.

#include "audio/microphone_base.h"

namespace brivane {

class GeminiMicrophone : public MicrophoneBase {
public:
    static constexpr int SAMPLE_RATE = 16000;
    static constexpr int BLOCK_SIZE = 640;

    explicit GeminiMicrophone(
        std::string device_id = {}, MicrophoneCallbacks callbacks = {}, MonotonicClock clock = system_monotonic_clock())
        : MicrophoneBase(SAMPLE_RATE, BLOCK_SIZE, std::move(device_id), std::move(callbacks), std::move(clock))
    {
    }
};

} // namespace brivane
