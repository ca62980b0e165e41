#pragma once
// Voice detection by energy, as a speech service runs it on the audio it is sent: speech starts
// once 20 ms windows of PCM16 mono stay above a level for `start_ms`, and ends after
// `end_silence_ms` below it. The fake services use it (when asked to) on appended audio.

#include <cstddef>
#include <string_view>
#include <vector>

namespace brivane::test {

class EnergyVoiceDetector {
public:
    struct Options {
        int sample_rate = 24000;
        double threshold_rms = 600.0; // about -35 dBFS
        int start_ms = 100;
        int end_silence_ms = 300;
    };
    enum class Event { started, stopped };
    struct Detection {
        Event event;
        long long audio_ms; // position in the audio fed so far
    };

    explicit EnergyVoiceDetector(Options options);

    // Feeds the next piece of audio; returns what happened in it, in order.
    std::vector<Detection> feed(std::string_view pcm);

    [[nodiscard]] int detections() const { return m_detections; }
    [[nodiscard]] double loudest_window_rms() const { return m_loudest; }

private:
    static constexpr int WINDOW_MS = 20;
    Options m_options;
    std::size_t m_window_samples;
    std::vector<double> m_window; // samples of the window being filled
    long long m_audio_ms = 0;
    int m_loud_ms = 0;
    int m_quiet_ms = 0;
    bool m_speaking = false;
    int m_detections = 0;
    double m_loudest = 0.0;
};

} // namespace brivane::test
