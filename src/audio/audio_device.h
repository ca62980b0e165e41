#pragma once
// One audio device in one direction, as offered in the device lists of the windows. The
// identifier is the device's position in PortAudio's device list, in decimal.

#include <string>

namespace brivane {

struct AudioDevice {
    std::string id;
    std::string name;
    std::string kind; // "input" or "output"
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_samplerate = 24000.0;

    // The name, then "  ·  ", then "input" or "output".
    [[nodiscard]] std::string display_name() const;

    bool operator==(const AudioDevice&) const = default;
};

} // namespace brivane
