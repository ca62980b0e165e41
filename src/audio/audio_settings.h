#pragma once
// The `audio` section that both stacks' settings files carry: the devices, outputs and switches of
// the player's sound, with their defaults. Reading never fails: a field the section lacks or holds
// badly takes its default, numbers are clamped to the bounds below.

#include "common/converters.h"

#include <cstddef>
#include <string>

namespace brivane {

// The longest device name kept, in code points.
inline constexpr std::size_t MAX_DEVICE_TEXT = 200;

struct AudioSettings {
    std::string microphone_device; // empty: the system's default device
    std::string monitor_output_device;
    std::string obs_output_device;
    bool monitor_output_enabled = true;
    bool obs_output_enabled = false;
    double monitor_volume = 0.9; // 0.0 to 1.0
    double obs_volume = 0.9;
    bool microphone_enabled = true;
    bool ai_audio_enabled = true;
    bool echo_cancellation = true; // removes the companion's voice from the microphone

    friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
};

[[nodiscard]] AudioSettings read_audio_settings(const Json& section);
[[nodiscard]] Json write_audio_settings(const AudioSettings& audio);

} // namespace brivane
