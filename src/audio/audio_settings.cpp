#include "audio/audio_settings.h"

#include "common/settings_fields.h"

#include <array>

namespace brivane {

namespace {

constexpr TextRule DEVICE_RULE { .maximum = MAX_DEVICE_TEXT };

constexpr std::array<SettingsField<AudioSettings>, 10> AUDIO_FIELDS { {
    text_field("microphone_device", &AudioSettings::microphone_device, DEVICE_RULE),
    text_field("monitor_output_device", &AudioSettings::monitor_output_device, DEVICE_RULE),
    text_field("obs_output_device", &AudioSettings::obs_output_device, DEVICE_RULE),
    bool_field("monitor_output_enabled", &AudioSettings::monitor_output_enabled),
    bool_field("obs_output_enabled", &AudioSettings::obs_output_enabled),
    float_field("monitor_volume", &AudioSettings::monitor_volume, 0.0, 1.0),
    float_field("obs_volume", &AudioSettings::obs_volume, 0.0, 1.0),
    bool_field("microphone_enabled", &AudioSettings::microphone_enabled),
    bool_field("ai_audio_enabled", &AudioSettings::ai_audio_enabled),
    bool_field("echo_cancellation", &AudioSettings::echo_cancellation),
} };

} // namespace

AudioSettings read_audio_settings(const Json& section)
{
    return read_fields<AudioSettings>(section, AUDIO_FIELDS);
}

Json write_audio_settings(const AudioSettings& audio)
{
    return write_fields(audio, AUDIO_FIELDS);
}

} // namespace brivane
