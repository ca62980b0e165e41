#pragma once
// An open output device as PcmOutputSink sees it: blocking writes of interleaved 16-bit frames,
// and a stop that never waits for a stuck device for ever. The product opens PortAudio streams
// (portaudio_output_stream.h); tests can hand the sink a stand-in whose write blocks on demand.

#include <functional>
#include <memory>
#include <string>

namespace brivane {

class OutputStream {
public:
    virtual ~OutputStream() = default;

    // Channels per frame of the data passed to write.
    [[nodiscard]] virtual int channels() const = 0;

    // Hands `frames` interleaved 16-bit frames to the device, waiting while its buffer is full.
    // Returns false with the reason in `error_text` when the device refused them.
    virtual bool write(const char* data, unsigned long frames, std::string* error_text) = 0;

    // How long from now until a frame written now is heard: the audio waiting in the device's
    // buffer. A stand-in without a buffer plays what it is given at once.
    [[nodiscard]] virtual double output_delay_seconds() const { return 0.0; }

    // Runs `before_stop` (when set), then stops and closes the stream, waiting at most
    // `timeout_seconds`; `keep_alive` is held until the stream is closed, also when the wait is
    // given up. Returns false with the reason in `error_text` when stopping failed or took too long.
    virtual bool stop(std::function<void()> before_stop, std::shared_ptr<void> keep_alive, double timeout_seconds,
        std::string* error_text)
        = 0;
};

// Opens the output device `device_id` for mono 16-bit audio at `sample_rate` (the stream may use
// two channels) with buffers of `frames_per_buffer` frames, started. Returns null with the
// reason in `failure` when it cannot.
using OutputStreamOpener = std::function<std::unique_ptr<OutputStream>(
    const std::string& device_id, int sample_rate, int frames_per_buffer, std::string* failure)>;

} // namespace brivane
