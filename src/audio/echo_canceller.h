#pragma once
// Removes the companion's own voice from the microphone, for players who listen on speakers:
// without it the service's voice detection takes the companion for the player, and the companion
// interrupts itself and answers its own words. Built on the WebRTC audio processing library's
// echo canceller (delay-agnostic, extended filter), which works in 10 ms frames at 16, 32 or
// 48 kHz; the 24 kHz microphone is processed at 32 kHz through the speexdsp resampler.
//
// The far end is what the Monitor output plays (PCM16 mono 24 kHz, after its volume), handed in
// by the playback thread with the time the player hears it; the near end is each microphone block
// before it is sent, with the time it was captured. Both are laid on one timeline, so that every
// 10 ms of microphone audio meets the far end that the speakers were playing at that moment,
// however late the playback thread ran or however long the microphone was off; the canceller
// itself finds the room's own delay between the two.
//
// Thread use: `add_playback` from any thread; `process_microphone` and `reset` from one thread
// (the microphone's). `set_enabled` from any thread: when off, blocks pass unchanged; switched
// on again, the canceller starts afresh, as what it knew of the room and the far end is stale.
//
// While nothing has played for IDLE_AFTER_MS there is no echo to remove: microphone blocks then
// only pass through the canceller's constant lag, untouched, and the library is not called, so a
// session in which the companion is quiet costs what it would without a canceller. What it has
// learnt of the room stays; the first block whose time reaches the far end again is processed.

#include "audio/stream_timeline.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

// How the library's canceller is set up. The program always runs the defaults; the others are
// there to measure what each choice costs (the echo canceller's test takes one from its
// environment).
struct EchoCancellerTuning {
    enum class Suppression { low, moderate, high };
    // The extended filter copes with rooms and devices of any delay.
    bool extended_filter = true;
    // Estimates the delay between the streams itself, from `stream_delay_ms` on.
    bool delay_agnostic = true;
    // The non-linear stage's strength: the player's voice while the companion talks pays for it.
    Suppression suppression = Suppression::low;
    bool high_pass_filter = true;
    // The delay reported with every frame: what is left between the two streams once they are
    // laid on one timeline (the room, and the parts of the devices' latency their time stamps
    // leave out). Delay-agnostic, it is only the starting point of the estimate.
    int stream_delay_ms = 60;
};

class EchoCanceller {
public:
    static constexpr int PLAYBACK_RATE_HZ = 24000;
    static constexpr int FRAME_MS = 10;
    // Far-end audio heard longer than this before the newest piece is dropped: no microphone
    // block still to come can hold its echo (the microphone is off, say).
    static constexpr int FAR_END_HISTORY_MS = 500;
    // Microphone blocks captured this long after the far end last played skip the canceller.
    static constexpr int IDLE_AFTER_MS = 2000;
    // A fresh canceller processes this much of the microphone before it may skip: it settles on
    // the streams' timing meanwhile, and without that it removes about 20 dB less of the first
    // reply's echo.
    static constexpr int WARM_UP_MS = 1000;

    using Tuning = EchoCancellerTuning;

    // `microphone_rate_hz` is 16000 (Gemini) or 24000 (GPT).
    explicit EchoCanceller(int microphone_rate_hz, Tuning tuning = {});
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // False when the library could not be set up; blocks then pass unchanged.
    [[nodiscard]] bool available() const { return m_available; }

    void set_enabled(bool enabled);
    [[nodiscard]] bool enabled() const { return m_enabled.load(); }

    // Audio as the Monitor output plays it: PCM16 mono 24 kHz, whose first sample the player
    // hears at `heard_at` (monotonic seconds, common/clock.h).
    void add_playback(std::string_view pcm, double heard_at);

    // Cleans a microphone block in place (PCM16 mono at the microphone rate) whose first sample
    // was captured at `captured_at` (monotonic seconds). The block keeps its length; the output
    // lags the input by a constant few milliseconds.
    void process_microphone(std::string& pcm, double captured_at);

    // Forgets both streams (a new session).
    void reset();

    [[nodiscard]] int microphone_rate_hz() const { return m_microphone_rate_hz; }
    [[nodiscard]] int processing_rate_hz() const { return m_processing_rate_hz; }

    class Resampler;
    struct Processor;

private:
    // Whether the microphone block that starts at `position` is captured long enough after the
    // last far end, or before any, to skip the canceller (once it has warmed up).
    [[nodiscard]] bool _idle_at(std::int64_t position) const;
    // Hands `samples` on through the output's lag without processing them.
    void _pass_through(std::vector<std::int16_t>& samples);
    void _process_frames();
    // The far end heard from `position` on, one frame, into `frame`; drops what is older. Needs
    // the far-end lock.
    void _take_far_frame_locked(std::int64_t position, std::size_t frame_samples, std::int16_t* frame);
    [[nodiscard]] std::int64_t _position(double seconds) const;
    [[nodiscard]] std::int64_t _samples(int milliseconds) const;

    const int m_microphone_rate_hz;
    const int m_processing_rate_hz;
    const Tuning m_tuning;
    bool m_available = false;
    std::atomic<bool> m_enabled { true };
    bool m_was_enabled = true; // as the microphone thread last saw it

    std::unique_ptr<Processor> m_processor; // the WebRTC instance; used on the microphone thread only

    // Positions count samples at the processing rate on the monotonic clock.
    std::mutex m_far_mutex; // guards the far end and its resampler
    std::unique_ptr<Resampler> m_far_resampler; // 24 kHz to the processing rate
    std::deque<std::int16_t> m_far_end; // not yet heard by the microphone
    std::int64_t m_far_first = 0; // position of m_far_end's first sample
    StreamTimeline m_far_timeline;
    std::vector<std::int16_t> m_far_scratch;
    // Where the newest far end ends, for the microphone thread's idle test without the lock;
    // NO_FAR_END before any.
    static constexpr std::int64_t NO_FAR_END = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> m_far_heard_until { NO_FAR_END };

    // Microphone side, at the processing rate.
    std::unique_ptr<Resampler> m_up; // microphone rate to processing rate (absent when equal)
    std::unique_ptr<Resampler> m_down; // and back
    std::vector<std::int16_t> m_near_in;
    std::int64_t m_near_first = 0; // position of m_near_in's first sample
    StreamTimeline m_near_timeline;
    std::deque<std::int16_t> m_near_out; // processed, back at the microphone rate
    std::vector<std::int16_t> m_near_scratch;
    bool m_idle = false; // the previous block skipped the canceller
    std::int64_t m_warm_up_left = 0; // samples still to process before a block may skip
};

} // namespace brivane
