#include "support/energy_voice_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace brivane::test {

EnergyVoiceDetector::EnergyVoiceDetector(Options options)
    : m_options(options)
    , m_window_samples(static_cast<std::size_t>(options.sample_rate) * WINDOW_MS / 1000)
{
}

std::vector<EnergyVoiceDetector::Detection> EnergyVoiceDetector::feed(std::string_view pcm)
{
    std::vector<Detection> detections;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        std::int16_t sample = 0;
        std::memcpy(&sample, pcm.data() + i, 2);
        m_window.push_back(sample);
        if (m_window.size() < m_window_samples) {
            continue;
        }
        double sum = 0.0;
        for (const double value : m_window) {
            sum += value * value;
        }
        m_window.clear();
        const double rms = std::sqrt(sum / static_cast<double>(m_window_samples));
        m_loudest = std::max(m_loudest, rms);
        m_audio_ms += WINDOW_MS;
        if (rms >= m_options.threshold_rms) {
            m_loud_ms += WINDOW_MS;
            m_quiet_ms = 0;
            if (!m_speaking && m_loud_ms >= m_options.start_ms) {
                m_speaking = true;
                ++m_detections;
                detections.push_back({ Event::started, m_audio_ms - m_loud_ms });
            }
        } else {
            m_loud_ms = 0;
            m_quiet_ms += WINDOW_MS;
            if (m_speaking && m_quiet_ms >= m_options.end_silence_ms) {
                m_speaking = false;
                detections.push_back({ Event::stopped, m_audio_ms - m_quiet_ms });
            }
        }
    }
    return detections;
}

} // namespace brivane::test
