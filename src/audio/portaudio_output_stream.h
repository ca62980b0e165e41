#pragma once
// The PortAudio output stream behind every PcmOutputSink of the program.

#include "audio/output_stream.h"

namespace brivane {

// Opens and starts a blocking PortAudio output stream (two channels when the device has them,
// else one; the device's low latency). Matches OutputStreamOpener.
[[nodiscard]] std::unique_ptr<OutputStream> open_portaudio_output_stream(
    const std::string& device_id, int sample_rate, int frames_per_buffer, std::string* failure);

} // namespace brivane
