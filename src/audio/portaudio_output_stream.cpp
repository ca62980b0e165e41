#include "audio/portaudio_output_stream.h"

#include "audio/portaudio_library.h"

#include <portaudio.h>

#include <algorithm>

namespace brivane {

namespace {

class PortAudioOutputStream final : public OutputStream {
public:
    PortAudioOutputStream(PaStream* stream, int channels, int sample_rate)
        : m_stream(stream)
        , m_handle(stream)
        , m_channels(channels)
        , m_sample_rate(sample_rate)
        // Nothing has been written yet, so all the device's buffer is free.
        , m_capacity_frames(std::max<long>(0, Pa_GetStreamWriteAvailable(stream)))
    {
    }

    ~PortAudioOutputStream() override
    {
        // A stream that was never stopped is closed here; stop() leaves nothing behind.
        if (m_stream != nullptr) {
            Pa_AbortStream(m_stream);
            Pa_CloseStream(m_stream);
        }
    }

    PortAudioOutputStream(const PortAudioOutputStream&) = delete;
    PortAudioOutputStream& operator=(const PortAudioOutputStream&) = delete;

    [[nodiscard]] int channels() const override { return m_channels; }

    bool write(const char* data, unsigned long frames, std::string* error_text) override
    {
        const PaError result = Pa_WriteStream(m_stream, data, frames);
        // An underflow only means the device ran short for a moment; the samples were taken.
        if (result == paNoError || result == paOutputUnderflowed) {
            return true;
        }
        if (error_text != nullptr) {
            *error_text = portaudio::error_text(result);
        }
        return false;
    }

    [[nodiscard]] double output_delay_seconds() const override
    {
        // Asked by the writing thread only, which stop waits for before it closes the stream.
        const long available = Pa_GetStreamWriteAvailable(m_handle);
        if (available < 0 || m_sample_rate <= 0) {
            return 0.0;
        }
        return static_cast<double>(std::max<long>(0, m_capacity_frames - available)) / m_sample_rate;
    }

    bool stop(std::function<void()> before_stop, std::shared_ptr<void> keep_alive, double timeout_seconds,
        std::string* error_text) override
    {
        PaStream* stream = m_stream;
        m_stream = nullptr;
        return portaudio::stop_and_close(
            stream, std::move(before_stop), std::move(keep_alive), timeout_seconds, false, error_text);
    }

private:
    PaStream* m_stream;
    PaStream* const m_handle; // the stream while it is written to
    const int m_channels;
    const int m_sample_rate;
    const long m_capacity_frames;
};

} // namespace

std::unique_ptr<OutputStream> open_portaudio_output_stream(
    const std::string& device_id, int sample_rate, int frames_per_buffer, std::string* failure)
{
    auto fail = [failure](std::string reason) -> std::unique_ptr<OutputStream> {
        if (failure != nullptr) {
            *failure = std::move(reason);
        }
        return nullptr;
    };
    std::string reason;
    if (!portaudio::ensure_initialised(&reason)) {
        return fail(std::string(portaudio::LIBRARY_NAME) + " is not available: " + reason);
    }
    const int device = portaudio::resolve_device(device_id, false);
    if (device < 0) {
        return fail("no default output device");
    }
    const PaDeviceInfo* info = device < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr) {
        return fail(portaudio::error_text(paInvalidDevice) + " (" + std::to_string(device) + ")");
    }
    const int channels = info->maxOutputChannels >= 2 ? 2 : 1;
    PaStreamParameters parameters {};
    parameters.device = device;
    parameters.channelCount = channels;
    parameters.sampleFormat = paInt16;
    parameters.suggestedLatency = info->defaultLowOutputLatency;

    PaStream* stream = nullptr;
    PaError result = Pa_OpenStream(&stream, nullptr, &parameters, sample_rate,
        static_cast<unsigned long>(frames_per_buffer), paNoFlag, nullptr, nullptr);
    if (result != paNoError) {
        return fail(portaudio::error_text(result));
    }
    result = Pa_StartStream(stream);
    if (result != paNoError) {
        std::string text = portaudio::error_text(result);
        Pa_CloseStream(stream);
        return fail(std::move(text));
    }
    return std::make_unique<PortAudioOutputStream>(stream, channels, sample_rate);
}

} // namespace brivane
