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

#include "audio/stream_timeline.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

class EchoCanceller {
public:
    static constexpr int PLAYBACK_RATE_HZ = 24000;
    static constexpr int FRAME_MS = 10;
    // Far-end audio heard longer than this before the newest piece is dropped: no microphone
    // block still to come can hold its echo (the microphone is off, say).
    static constexpr int FAR_END_HISTORY_MS = 500;

    // `microphone_rate_hz` is 16000 (Gemini) or 24000 (GPT).
    explicit EchoCanceller(int microphone_rate_hz);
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
    void _process_frames();
    // The far end heard from `position` on, one frame, into `frame`; drops what is older. Needs
    // the far-end lock.
    void _take_far_frame_locked(std::int64_t position, std::size_t frame_samples, std::int16_t* frame);
    [[nodiscard]] std::int64_t _position(double seconds) const;
    [[nodiscard]] std::int64_t _samples(int milliseconds) const;

    const int m_microphone_rate_hz;
    const int m_processing_rate_hz;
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

    // Microphone side, at the processing rate.
    std::unique_ptr<Resampler> m_up; // microphone rate to processing rate (absent when equal)
    std::unique_ptr<Resampler> m_down; // and back
    std::vector<std::int16_t> m_near_in;
    std::int64_t m_near_first = 0; // position of m_near_in's first sample
    StreamTimeline m_near_timeline;
    std::deque<std::int16_t> m_near_out; // processed, back at the microphone rate
    std::vector<std::int16_t> m_near_scratch;
};

} // namespace brivane
