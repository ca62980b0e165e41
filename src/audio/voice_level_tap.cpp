#include "audio/voice_level_tap.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace brivane {

double pcm16_rms(std::string_view pcm)
{
    const std::size_t count = pcm.size() / 2;
    if (count == 0) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        std::int16_t sample = 0;
        std::memcpy(&sample, pcm.data() + i * 2, sizeof sample);
        sum += static_cast<double>(sample) * sample;
    }
    return std::sqrt(sum / static_cast<double>(count)) / 32768.0;
}

PcmOutputSink::PlaybackTap with_level_report(PcmOutputSink::PlaybackTap tap, std::function<void(double level)> report)
{
    return [tap = std::move(tap), report = std::move(report)](std::string_view pcm) {
        if (tap) {
            tap(pcm);
        }
        if (report) {
            report(pcm16_rms(pcm));
        }
    };
}

} // namespace brivane
