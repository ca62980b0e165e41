#include "audio/audio_device_factories.h"

#include "audio/audio_router.h"
#include "audio/gemini_microphone.h"
#include "audio/microphone.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace brivane {

namespace {

template <typename Device> class RealMicrophone final : public SessionMicrophone {
public:
    RealMicrophone(const std::string& device_id, MicrophoneCallbacks callbacks)
        : m_device(device_id, std::move(callbacks))
    {
    }
    ~RealMicrophone() override { m_device.stop(); }

    bool start(std::string& error_text) override { return m_device.start(&error_text); }
    void stop() override { m_device.stop(); }
    void set_enabled(bool enabled) override { m_device.set_enabled(enabled); }

private:
    Device m_device;
};

class RealAudioRouter final : public SessionAudioRouter {
public:
    explicit RealAudioRouter(std::function<void(const std::string& message)> on_error)
        : m_router(std::move(on_error))
    {
    }

    bool start(const AudioOutputsRequest& outputs) override { return m_router.start(outputs); }
    void stop() override { m_router.stop(); }
    void write(const std::string& pcm) override { m_router.write(pcm); }
    void begin_response() override { m_router.begin_response(); }
    void finish_response() override { m_router.finish_response(); }
    int interrupt() override { return static_cast<int>(std::clamp<std::int64_t>(m_router.interrupt(), 0, INT_MAX)); }
    void set_enabled(bool enabled) override { m_router.set_enabled(enabled); }
    void set_volume(AudioOutput output, double volume) override
    {
        m_router.set_volume(output == AudioOutput::monitor ? AudioRouter::MONITOR : AudioRouter::OBS, volume);
    }
    bool is_playing() const override { return m_router.is_playing(); }

private:
    AudioRouter m_router;
};

} // namespace

MicrophoneFactory real_microphone_factory()
{
    return [](const std::string& device_id, MicrophoneCallbacks callbacks) -> std::shared_ptr<SessionMicrophone> {
        return std::make_shared<RealMicrophone<Microphone>>(device_id, std::move(callbacks));
    };
}

MicrophoneFactory real_gemini_microphone_factory()
{
    return [](const std::string& device_id, MicrophoneCallbacks callbacks) -> std::shared_ptr<SessionMicrophone> {
        return std::make_shared<RealMicrophone<GeminiMicrophone>>(device_id, std::move(callbacks));
    };
}

AudioRouterFactory real_audio_router_factory()
{
    return [](std::function<void(const std::string& message)> on_error) -> std::shared_ptr<SessionAudioRouter> {
        return std::make_shared<RealAudioRouter>(std::move(on_error));
    };
}

} // namespace brivane
