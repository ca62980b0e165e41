#pragma once
// Lists the audio devices PortAudio reports, every host API in PortAudio's order. PortAudio is
// initialised on the first call; when that or the query fails the list is empty, so the windows
// still come up without audio support. Holds no state; safe from any thread.

#include "audio/audio_device.h"

#include <optional>
#include <string>
#include <vector>

namespace brivane {

// A device as the audio library describes it; missing values are absent or zero.
struct DeviceDescription {
    std::optional<std::string> name;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_samplerate = 0.0;
};

class DeviceManager {
public:
    [[nodiscard]] static std::vector<AudioDevice> list_devices();
    [[nodiscard]] static std::vector<AudioDevice> list_inputs();
    [[nodiscard]] static std::vector<AudioDevice> list_outputs();

    // The records for a device list: one per direction the device has, input first; the
    // identifier is the position in `descriptions`.
    [[nodiscard]] static std::vector<AudioDevice> build_records(const std::vector<DeviceDescription>& descriptions);
};

} // namespace brivane
