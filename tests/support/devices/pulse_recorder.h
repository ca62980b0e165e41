#pragma once
// Records a PulseAudio source (e.g. "monitor_out.monitor") with parec while a test plays into
// the matching sink: 16-bit interleaved PCM at 24 kHz, with the time each piece arrived.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace brivane::test {

class PulseRecorder {
public:
    static constexpr int SAMPLE_RATE = 24000;

    explicit PulseRecorder(std::string source, int channels = 1);
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    [[nodiscard]] bool start();
    void stop();

    // Samples so far (interleaved) and, per read, the monotonic time at which the samples up to
    // that count had arrived.
    [[nodiscard]] std::vector<std::int16_t> samples() const;
    struct Arrival {
        double time_seconds;
        std::size_t sample_count;
    };
    [[nodiscard]] std::vector<Arrival> arrivals() const;
    // The arrival time of the sample at `index` (interleaved index).
    [[nodiscard]] double arrival_time_of(std::size_t index) const;
    // Waits until at least `sample_count` samples have arrived or `seconds` passed.
    bool wait_for_samples(std::size_t sample_count, double seconds) const;

    // The RMS of the loudest 100 ms (first channel) of what arrived after the monotonic time
    // `since` (everything by default).
    [[nodiscard]] double loudest_rms(double since = 0.0) const;
    // Milliseconds of the recording (first channel, in 10 ms steps) louder than `threshold` RMS:
    // how much of a sound was played, however the device spread it out.
    [[nodiscard]] std::int64_t loud_ms(double threshold = 1000.0) const;
    // Milliseconds at the end of the recording (10 ms steps) no louder than `threshold`.
    [[nodiscard]] std::int64_t quiet_tail_ms(double threshold = 1000.0) const;

    [[nodiscard]] int channels() const { return m_channels; }

private:
    void read_loop();
    // The first channel of the samples from interleaved index `from` on.
    [[nodiscard]] std::vector<std::int16_t> first_channel(std::size_t from) const;

    const std::string m_source;
    const int m_channels;
    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::string m_bytes;
    std::vector<Arrival> m_arrivals;
};

} // namespace brivane::test
