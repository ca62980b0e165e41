#pragma once
// What the audio tests share: the test audio server's devices, tones, and a recorder that
// captures a PulseAudio source with parec while a test plays into the matching sink.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace brivane::test {

// Set by scripts/test-env.sh; without it the tests that need a device skip.
[[nodiscard]] bool audio_server_available();
inline constexpr const char* NO_AUDIO_SERVER = "no audio server: run the tests through scripts/test-env.sh";

// Held by every test that plays or records on the test server: CTest runs test cases in
// parallel, and two of them on the same null sink would hear each other. A file lock, so it
// works across processes.
class AudioDeviceLock {
public:
    AudioDeviceLock();
    ~AudioDeviceLock();
    AudioDeviceLock(const AudioDeviceLock&) = delete;
    AudioDeviceLock& operator=(const AudioDeviceLock&) = delete;

private:
    int m_fd = -1;
};

// The identifier of the device of that name and kind ("input"/"output"); empty when missing.
[[nodiscard]] std::string device_id_named(std::string_view name, std::string_view kind);

// A 16-bit mono tone at 24 kHz (or `rate`).
[[nodiscard]] std::string tone_pcm(double seconds, double frequency_hz, int amplitude, int rate = 24000);
[[nodiscard]] std::vector<std::int16_t> to_samples(std::string_view pcm);
[[nodiscard]] double rms(const std::int16_t* samples, std::size_t count);

// Records a PulseAudio source as 16-bit interleaved PCM, 24 kHz, `channels` channels.
class PulseRecorder {
public:
    explicit PulseRecorder(std::string source, int channels = 2);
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

    [[nodiscard]] int channels() const { return m_channels; }

private:
    void read_loop();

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
