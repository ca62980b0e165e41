#pragma once
// Lays the consecutive pieces of one audio stream on a timeline of sample positions, from the
// time stamp each piece comes with. A device's samples follow one another without gaps, so
// consecutive pieces are kept seamless; their time stamps only wobble around that (a few
// milliseconds, now and then a late one of 20 ms or more). The timeline follows the stamps when
// they leave it for real: for a jump (the device paused because its writer ran late, the
// microphone was off or lost samples) from the second piece that shows it, and in steps for an
// offset that lasts (a first stamp that was off, the devices' clocks drifting apart). Smaller
// offsets are left alone: every move makes the echo canceller learn the room again, and its own
// delay estimate absorbs a constant offset.

#include <cstdint>

namespace brivane {

class StreamTimeline {
public:
    // Two stamps in a row this far from where the previous piece ended, by about the same, are a
    // jump of the stream.
    static constexpr double JUMP_SECONDS = 0.04;
    // The average offset of the stamps that moves the timeline, and how quickly the average
    // follows them.
    static constexpr double OFFSET_SECONDS = 0.03;
    static constexpr double OFFSET_WEIGHT = 0.1;

    explicit StreamTimeline(int sample_rate);

    // The position of the first sample of a piece of `samples` samples stamped `stamp` (the
    // stamp's own position on the timeline, seconds × the sample rate).
    std::int64_t place(std::int64_t stamp, std::int64_t samples);

    // Where the newest piece ended; meaningful once a piece was placed.
    [[nodiscard]] std::int64_t next() const { return m_next; }
    [[nodiscard]] bool started() const { return m_started; }

    void reset();

private:
    const std::int64_t m_jump;
    const double m_offset_limit;
    bool m_started = false;
    std::int64_t m_next = 0;
    double m_offset = 0.0; // the stamps' average distance from the timeline, in samples
    bool m_pending_jump = false; // the previous stamp was far off...
    std::int64_t m_pending_distance = 0; // ...by this much
};

} // namespace brivane
