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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace brivane {

struct MicrophoneCallbacks {
    std::function<void(std::string pcm)> on_audio; // one block of PCM16 mono
    std::function<void(double level)> on_level; // 0.0 to 1.0
    std::function<void(const std::string& message)> on_error; // Japanese, for the user
};

class MicrophoneBase {
public:
    static constexpr double LEVEL_INTERVAL_SECONDS = 0.06;
    // How long stop waits for the device to let go before it abandons the stream.
    static constexpr double STOP_TIMEOUT_SECONDS = 2.0;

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
        double last_level_time = -std::numeric_limits<double>::infinity(); // device thread only
    };

    // Handles one block as the device callback does (public so that the block path can be
    // measured and tested without a device). `status_text` is empty when the device reported
    // nothing; `samples` may be null when the device passed no data.
    static void process_block(
        Context& context, const std::int16_t* samples, std::size_t frames, const std::string& status_text) noexcept;

    // PortAudio's callback status flags as text, e.g. "input overflow"; empty for none.
    [[nodiscard]] static std::string status_flags_text(unsigned long flags);

protected:
    MicrophoneBase(
        int sample_rate, int block_frames, std::string device_id, MicrophoneCallbacks callbacks, MonotonicClock clock);

private:
    const int m_sample_rate;
    const int m_block_frames;
    const std::string m_device_id;
    std::shared_ptr<Context> m_context; // shared with the device callback
    mutable std::mutex m_mutex; // guards m_stream
    void* m_stream = nullptr;
};

} // namespace brivane
