#pragma once
// Captures one input device as signed 16-bit little-endian mono PCM, one block per device
// callback, and reports an input level for the level meter. The two provider stacks use it
// through their own classes (Microphone, GeminiMicrophone), which fix the stream format.
//
// Life cycle: construct (opens nothing), start once, stop (safe twice, also before start).
// set_enabled / enabled from any thread at any time. The callbacks run on the audio device's
// thread and must return quickly and never block; the device thread itself copies one block,
// computes the level and hands both on, with no waiting, locking, file or network work.

#include "common/clock.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace brivane {

// One block of the player's voice as the device captured it.
struct MicrophoneBlock {
    std::string pcm; // PCM16 mono
    // When the block's first sample was captured (monotonic seconds, common/clock.h), for
    // receivers that line the microphone up with what the speakers played; NaN: unknown, taken
    // as just now.
    double captured_at = std::numeric_limits<double>::quiet_NaN();
};

struct MicrophoneCallbacks {
    std::function<void(MicrophoneBlock block)> on_audio;
    std::function<void(double level)> on_level; // 0.0 to 1.0
    std::function<void(const std::string& message)> on_error; // Japanese, for the user
};

// The device's status flags (an input overflow, say), counted per kind on the audio thread
// without locking or waiting, and turned into warning lines elsewhere: at most one line per kind
// every REPORT_INTERVAL_SECONDS, carrying how often it happened since the previous line. A
// device that overflows on every block thus writes one line every ten seconds, not 25 a second.
class DeviceStatusTally {
public:
    static constexpr double REPORT_INTERVAL_SECONDS = 10.0;

    // Audio thread.
    void count(unsigned long flags) noexcept;
    // Any one thread: the lines due at `now` (monotonic seconds), e.g. "マイク警告: input overflow"
    // for a single occurrence or "マイク警告: input overflow（25回）".
    [[nodiscard]] std::vector<std::string> take_due(double now);

private:
    static constexpr std::size_t KINDS = 6; // PortAudio's five flags and any other
    std::array<std::atomic<std::uint64_t>, KINDS> m_counts {};
    std::array<double, KINDS> m_last_report_time { -REPORT_INTERVAL_SECONDS, -REPORT_INTERVAL_SECONDS,
        -REPORT_INTERVAL_SECONDS, -REPORT_INTERVAL_SECONDS, -REPORT_INTERVAL_SECONDS, -REPORT_INTERVAL_SECONDS };
    std::array<bool, KINDS> m_reported {};
};

class MicrophoneBase {
public:
    static constexpr double LEVEL_INTERVAL_SECONDS = 0.06;
    // How long stop waits for the device to let go before it abandons the stream.
    static constexpr double STOP_TIMEOUT_SECONDS = 2.0;
    // How often the status thread looks for device warnings to report.
    static constexpr double STATUS_POLL_SECONDS = 0.5;

    virtual ~MicrophoneBase();
    MicrophoneBase(const MicrophoneBase&) = delete;
    MicrophoneBase& operator=(const MicrophoneBase&) = delete;

    // Opens and starts the input stream. On failure returns false with the reason (English) in
    // `error_text`; only a missing audio library is also reported through on_error. Starting a
    // running microphone does nothing and succeeds.
    [[nodiscard]] bool start(std::string* error_text = nullptr);

    // Stops and closes the stream; the stream is closed even when stopping fails, and the failure
    // is then returned. Does nothing without a stream. Never waits longer than STOP_TIMEOUT_SECONDS.
    bool stop(std::string* error_text = nullptr);

    void set_enabled(bool flag);
    [[nodiscard]] bool enabled() const;
    [[nodiscard]] bool is_running() const;

    [[nodiscard]] int sample_rate() const { return m_sample_rate; }
    [[nodiscard]] int block_frames() const { return m_block_frames; }
    [[nodiscard]] const std::string& device_id() const { return m_device_id; }

    // RMS of the samples ÷ 32768 × 3, clamped to 0..1; 0.0 for no samples.
    [[nodiscard]] static double compute_level(std::span<const std::int16_t> samples);

    // What the device callback works with; shared with it so that a stream whose stop had to be
    // abandoned never calls into a destroyed object.
    struct Context {
        MicrophoneCallbacks callbacks;
        MonotonicClock clock;
        std::atomic<bool> enabled { true };
        std::atomic<bool> active { true }; // false once stop began: nothing more is delivered
        int sample_rate = 0;
        double last_level_time = -std::numeric_limits<double>::infinity(); // device thread only
        // Device warnings, reported through on_error by the microphone's status thread.
        DeviceStatusTally status_tally;
    };

    // Handles one block as the device callback does (public so that the block path can be
    // measured and tested without a device). `status_flags` are the device's flags for the block
    // (0 for none), only counted here; `samples` may be null when the device passed no data.
    // `captured_at` is when the block's first sample was captured (monotonic seconds,
    // common/clock.h); NaN stands for "just now, at the sample rate of `context`".
    static void process_block(Context& context, const std::int16_t* samples, std::size_t frames,
        unsigned long status_flags = 0, double captured_at = std::numeric_limits<double>::quiet_NaN()) noexcept;

    // Reports the device warnings that are due through on_error; the status thread's step.
    static void report_device_status(Context& context);

    // PortAudio's callback status flags as text, e.g. "input overflow"; empty for none.
    [[nodiscard]] static std::string status_flags_text(unsigned long flags);

protected:
    MicrophoneBase(
        int sample_rate, int block_frames, std::string device_id, MicrophoneCallbacks callbacks, MonotonicClock clock);

private:
    const int m_sample_rate;
    const int m_block_frames;
    const std::string m_device_id;
    void _start_status_thread();
    void _stop_status_thread();

    std::shared_ptr<Context> m_context; // shared with the device callback
    mutable std::mutex m_mutex; // guards m_stream
    void* m_stream = nullptr;

    // The "mic-status" thread reports the device warnings, so that the audio thread never does.
    std::thread m_status_thread;
    std::mutex m_status_mutex;
    std::condition_variable m_status_wake;
    bool m_status_stop = false;
};

} // namespace brivane
