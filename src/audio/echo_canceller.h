#pragma once
// Removes the companion's own voice from the microphone, for players who listen on speakers:
// without it the service's voice detection takes the companion for the player, and the companion
// interrupts itself and answers its own words. Built on the WebRTC audio processing library's
// echo canceller (delay-agnostic, extended filter), which works in 10 ms frames at 16, 32 or
// 48 kHz; the 24 kHz microphone is processed at 32 kHz through the speexdsp resampler.
//
// The far end is what the Monitor output plays (PCM16 mono 24 kHz, after its volume), handed in
// by the playback thread as it writes; the near end is each microphone block before it is sent.
// Far-end audio is queued and consumed one 10 ms frame per microphone frame, so both streams keep
// one timeline; the canceller estimates the delay between them itself.
//
// Thread use: `add_playback` from any thread; `process_microphone` and `reset` from one thread
// (the microphone's). `set_enabled` from any thread: when off, blocks pass unchanged; switched
// on again, the canceller starts afresh, as what it knew of the room and the far end is stale.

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
    // Far-end audio waiting beyond this is dropped from its oldest end: the two devices' clocks
    // may drift apart, and a reference that old no longer matches any echo.
    static constexpr int MAX_FAR_END_BACKLOG_MS = 500;

    // `microphone_rate_hz` is 16000 (Gemini) or 24000 (GPT).
    explicit EchoCanceller(int microphone_rate_hz);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // False when the library could not be set up; blocks then pass unchanged.
    [[nodiscard]] bool available() const { return m_available; }

    void set_enabled(bool enabled);
    [[nodiscard]] bool enabled() const { return m_enabled.load(); }

    // Audio as the Monitor output plays it: PCM16 mono 24 kHz.
    void add_playback(std::string_view pcm);

    // Cleans a microphone block in place (PCM16 mono at the microphone rate). The block keeps its
    // length; the output lags the input by a constant few milliseconds.
    void process_microphone(std::string& pcm);

    // Forgets both streams (a new session).
    void reset();

    [[nodiscard]] int microphone_rate_hz() const { return m_microphone_rate_hz; }
    [[nodiscard]] int processing_rate_hz() const { return m_processing_rate_hz; }

    class Resampler;
    struct Processor;

private:
    void _process_frames();

    const int m_microphone_rate_hz;
    const int m_processing_rate_hz;
    bool m_available = false;
    std::atomic<bool> m_enabled { true };
    bool m_was_enabled = true; // as the microphone thread last saw it

    std::unique_ptr<Processor> m_processor; // the WebRTC instance; used on the microphone thread only

    std::mutex m_far_mutex; // guards the far-end queue and its resampler
    std::unique_ptr<Resampler> m_far_resampler; // 24 kHz to the processing rate
    std::deque<std::int16_t> m_far_end;
    std::vector<std::int16_t> m_far_scratch;

    // Microphone side, at the processing rate.
    std::unique_ptr<Resampler> m_up; // microphone rate to processing rate (absent when equal)
    std::unique_ptr<Resampler> m_down; // and back
    std::vector<std::int16_t> m_near_in;
    std::deque<std::int16_t> m_near_out; // processed, back at the microphone rate
    std::vector<std::int16_t> m_near_scratch;
};

} // namespace brivane
