#include "gemini/gemini_app_controller_services.h"

#include "controller/service_factories.h"

namespace brivane {

namespace {

class RealGeminiClient final : public SessionGeminiClient {
public:
    RealGeminiClient(const GeminiLiveClientOptions& options, GeminiLiveCallbacks callbacks)
        : m_client(options, std::move(callbacks))
    {
    }

    void start() override { m_client.start(); }
    void stop() override { m_client.stop(); }
    bool is_connected() const override { return m_client.is_connected(); }
    bool is_response_active() const override { return m_client.is_response_active(); }
    bool send_audio(std::string_view pcm) override { return m_client.send_audio(pcm); }
    bool send_text(std::string_view text) override { return m_client.send_text(text); }
    bool send_screen_observation(std::string_view jpeg, std::string_view memory_context, bool periodic) override
    {
        return m_client.send_screen_observation(jpeg, memory_context, periodic);
    }

private:
    GeminiLiveClient m_client;
};

} // namespace

GeminiClientFactory real_gemini_client_factory()
{
    return [](const GeminiLiveClientOptions& options,
               GeminiLiveCallbacks callbacks) -> std::shared_ptr<SessionGeminiClient> {
        return std::make_shared<RealGeminiClient>(options, std::move(callbacks));
    };
}

GeminiAppControllerServices real_gemini_app_controller_services()
{
    GeminiAppControllerServices services;
    services.make_client = real_gemini_client_factory();
    services.generate_text = generate_text;
    services.make_microphone = real_gemini_microphone_factory();
    services.make_audio_router = real_audio_router_factory();
    services.make_screen_capture = real_screen_capture_factory();
    return services;
}

} // namespace brivane
