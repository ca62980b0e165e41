#pragma once
// The GPT stack's microphone: 24 kHz, 960-frame (40 ms, 1920-byte) blocks.

#include "audio/microphone_base.h"

namespace brivane {

class Microphone : public MicrophoneBase {
public:
    static constexpr int SAMPLE_RATE = 24000;
    static constexpr int BLOCK_SIZE = 960;

    explicit Microphone(
        std::string device_id = {}, MicrophoneCallbacks callbacks = {}, MonotonicClock clock = system_monotonic_clock())
        : MicrophoneBase(SAMPLE_RATE, BLOCK_SIZE, std::move(device_id), std::move(callbacks), std::move(clock))
    {
    }
};

} // namespace brivane
