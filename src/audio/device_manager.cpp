#include "audio/device_manager.h"

#include "audio/portaudio_library.h"
#include "common/text.h"

#include <portaudio.h>

#include <algorithm>

namespace brivane {

std::vector<AudioDevice> DeviceManager::build_records(const std::vector<DeviceDescription>& descriptions)
{
    std::vector<AudioDevice> records;
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        const DeviceDescription& description = descriptions[i];
        AudioDevice device;
        device.id = std::to_string(i);
        device.name = description.name ? trim_white_space(*description.name) : std::string();
        if (device.name.empty()) {
            device.name = "Audio device " + device.id;
        }
        device.max_input_channels = std::max(description.max_input_channels, 0);
        device.max_output_channels = std::max(description.max_output_channels, 0);
        device.default_samplerate = description.default_samplerate > 0.0 ? description.default_samplerate : 24000.0;
        if (device.max_input_channels > 0) {
            device.kind = "input";
            records.push_back(device);
        }
        if (device.max_output_channels > 0) {
            device.kind = "output";
            records.push_back(device);
        }
    }
    return records;
}

std::vector<AudioDevice> DeviceManager::list_devices()
{
    if (!portaudio::ensure_initialised()) {
        return {};
    }
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) {
        return {};
    }
    std::vector<DeviceDescription> descriptions;
    descriptions.reserve(static_cast<std::size_t>(count));
    for (PaDeviceIndex i = 0; i < count; ++i) {
        DeviceDescription description;
        if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i); info != nullptr) {
            if (info->name != nullptr) {
                description.name = info->name;
            }
            description.max_input_channels = info->maxInputChannels;
            description.max_output_channels = info->maxOutputChannels;
            description.default_samplerate = info->defaultSampleRate;
        }
        descriptions.push_back(std::move(description));
    }
    return build_records(descriptions);
}

std::vector<AudioDevice> DeviceManager::list_inputs()
{
    std::vector<AudioDevice> inputs;
    for (AudioDevice& device : list_devices()) {
        if (device.kind == "input") {
            inputs.push_back(std::move(device));
        }
    }
    return inputs;
}

std::vector<AudioDevice> DeviceManager::list_outputs()
{
    std::vector<AudioDevice> outputs;
    for (AudioDevice& device : list_devices()) {
        if (device.kind == "output") {
            outputs.push_back(std::move(device));
        }
    }
    return outputs;
}

} // namespace brivane
