#pragma once
// What the audio tests share: the test audio server's devices and tones. Recordings of the
// outputs come from support/devices/pulse_recorder.h.

#include "support/devices/pulse_recorder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::test {

// Set by scripts/test-env.sh; without it the tests that need a device skip.
[[nodiscard]] bool audio_server_available();
inline constexpr const char* NO_AUDIO_SERVER = "no audio server: run the tests through scripts/test-env.sh";

// The identifier of the device of that name and kind ("input"/"output"); empty when missing.
[[nodiscard]] std::string device_id_named(std::string_view name, std::string_view kind);

// A 16-bit mono tone at 24 kHz (or `rate`).
[[nodiscard]] std::string tone_pcm(double seconds, double frequency_hz, int amplitude, int rate = 24000);
[[nodiscard]] std::vector<std::int16_t> to_samples(std::string_view pcm);
[[nodiscard]] double rms(const std::int16_t* samples, std::size_t count);

// Mean power of samples [begin, end); the power of one frequency among them (Goertzel), for a
// tone inside a mixture; a power ratio in decibels.
[[nodiscard]] double power(const std::vector<double>& samples, std::size_t begin, std::size_t end);
[[nodiscard]] double tone_power(
    const std::vector<double>& samples, std::size_t begin, std::size_t end, double frequency, int rate);
[[nodiscard]] double decibels(double ratio);

} // namespace brivane::test
