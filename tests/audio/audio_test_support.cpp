#include "audio_test_support.h"

#include "audio/device_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace brivane::test {

bool audio_server_available()
{
    const char* server = std::getenv("PULSE_SERVER");
    return server != nullptr && server[0] != '\0';
}

std::string device_id_named(std::string_view name, std::string_view kind)
{
    for (const AudioDevice& device : DeviceManager::list_devices()) {
        if (device.name == name && device.kind == kind) {
            return device.id;
        }
    }
    return {};
}

std::string tone_pcm(double seconds, double frequency_hz, int amplitude, int rate)
{
    const auto count = static_cast<std::size_t>(seconds * rate);
    std::string pcm(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / rate)));
        std::memcpy(pcm.data() + 2 * i, &sample, 2);
    }
    return pcm;
}

std::vector<std::int16_t> to_samples(std::string_view pcm)
{
    std::vector<std::int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return samples;
}

double rms(const std::int16_t* samples, std::size_t count)
{
    if (count == 0) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return std::sqrt(sum / static_cast<double>(count));
}

double power(const std::vector<double>& samples, std::size_t begin, std::size_t end)
{
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        sum += samples[i] * samples[i];
    }
    return sum / static_cast<double>(std::max<std::size_t>(1, end - begin));
}

double tone_power(const std::vector<double>& samples, std::size_t begin, std::size_t end, double frequency, int rate)
{
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    double previous = 0.0;
    double before = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        const double current = samples[i] + coefficient * previous - before;
        before = previous;
        previous = current;
    }
    const double n = static_cast<double>(end - begin);
    return (previous * previous + before * before - coefficient * previous * before) / (n * n);
}

double decibels(double ratio)
{
    return 10.0 * std::log10(ratio);
}

} // namespace brivane::test
