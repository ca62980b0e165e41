#include "support/companion_voice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>

namespace brivane::test {

CompanionVoice::CompanionVoice(unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
    std::uniform_real_distribution<double> frequency(100.0, 6000.0);
    for (auto& partial : m_breath) {
        partial = { frequency(random), phase(random) };
    }
}

double CompanionVoice::at(double t) const
{
    // The pitch glides as 180 + 60 sin(2 pi 0.7 t); its phase is the integral of that.
    const double glide = 60.0 / (2.0 * std::numbers::pi * 0.7);
    const double pitch_phase
        = 2.0 * std::numbers::pi * (180.0 * t - glide * std::cos(2.0 * std::numbers::pi * 0.7 * t));
    double voiced = 0.0;
    for (int h = 1; h <= 12; ++h) {
        voiced += std::sin(h * pitch_phase) / h;
    }
    double breath = 0.0;
    for (const auto& [f, p] : m_breath) {
        breath += std::sin(2.0 * std::numbers::pi * f * t + p);
    }
    const double syllable = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
    return 6000.0 * syllable * (voiced + 0.02 * breath);
}

std::vector<double> CompanionVoice::sampled(double seconds, int rate) const
{
    std::vector<double> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = at(static_cast<double>(i) / rate);
    }
    return out;
}

std::string CompanionVoice::pcm(double seconds, int rate) const
{
    const std::vector<double> samples = sampled(seconds, rate);
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::int16_t>(std::clamp(samples[i], -32768.0, 32767.0));
        std::memcpy(out.data() + 2 * i, &value, 2);
    }
    return out;
}

} // namespace brivane::test
