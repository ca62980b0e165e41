#pragma once

#include <string>

namespace brivane {

// One remembered moment of the session, held as compact text only.
struct MemoryEvent {
    double timestamp = 0.0; // wall-clock seconds since the epoch
    std::string category; // at most 32 characters
    std::string text; // at most 240 characters, white space collapsed
    int importance = 0; // 0..100

    // The timestamp as local "HH:MM".
    [[nodiscard]] std::string clock() const;

    friend bool operator==(const MemoryEvent&, const MemoryEvent&) = default;
};

} // namespace brivane
