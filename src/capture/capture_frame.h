#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brivane {

// One screen frame delivered by the capture worker.
struct CaptureFrame {
    std::vector<std::uint8_t> jpeg_bytes;
    double diff_score = 0.0; // 0.0 to 1.0, against the previous grab
    int importance = 0; // 0 to 100; 0 unless the change was significant
    std::string event; // "fresh_observation", "major_screen_change", "screen_change", "periodic_observation"
    std::string summary; // Japanese, fixed per event
    double timestamp = 0.0; // seconds since the Unix epoch, at delivery
    bool is_initial = false; // the first frame grabbed in this run of the worker
};

} // namespace brivane
