#pragma once
// Opens and closes the overlay character's mouth from the level of the companion's voice as it
// plays. Two thresholds (open above the higher, close below the lower) and a shortest time in
// either state keep the mouth from flickering on every small change; a voice whose levels stop
// coming has stopped, and the mouth closes.
//
// Not thread-safe: fed and asked on one thread, with monotonic seconds.

namespace brivane {

class MouthMotion {
public:
    // Levels are RMS as a fraction of full scale (0..1).
    static constexpr double OPEN_LEVEL = 0.03;
    static constexpr double CLOSE_LEVEL = 0.015;
    static constexpr double HOLD_SECONDS = 0.12;
    // Levels come about every 40 ms while the voice plays.
    static constexpr double SILENT_AFTER_SECONDS = 0.25;

    // The level of the piece of voice that has just started to play.
    void add_level(double level, double now_seconds);
    // Brings the state up to `now_seconds`; true when the mouth opened or closed.
    bool update(double now_seconds);

    [[nodiscard]] bool is_open() const { return m_open; }
    // Whether updates can still change anything without new levels.
    [[nodiscard]] bool is_settled(double now_seconds) const;

private:
    double m_level = 0.0;
    double m_level_at = -1e9;
    bool m_open = false;
    double m_changed_at = -1e9;
};

} // namespace brivane
