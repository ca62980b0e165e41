#include "gpt/app_controller_services.h"

#include "controller/service_factories.h"

namespace brivane {

namespace {

class RealRealtimeClient final : public SessionRealtimeClient {
public:
    RealRealtimeClient(const RealtimeClientConfig& config, RealtimeClientCallbacks callbacks)
        : m_client(config, std::move(callbacks))
    {
    }

    void start() override { m_client.start(); }
    void stop() override { m_client.stop(); }
    bool send_audio(std::string_view pcm) override { return m_client.send_audio(pcm); }
    bool send_image(const std::vector<std::uint8_t>& jpeg, const std::string& memory_context) override
    {
        return m_client.send_image(jpeg, memory_context);
    }
    bool request_proactive_comment(const std::string& memory_context) override
    {
        return m_client.request_proactive_comment(memory_context);
    }
    bool send_viewer_comments(const std::string& text) override { return m_client.send_viewer_comments(text); }
    bool truncate_last_response(int played_ms) override { return m_client.truncate_last_response(played_ms); }
    std::optional<SummaryReply> request_summary(
        std::string_view instructions, std::string_view input, std::chrono::milliseconds bound) override
    {
        return m_client.request_summary(instructions, input, bound);
    }

private:
    RealtimeClient m_client;
};

} // namespace

RealtimeClientFactory real_realtime_client_factory()
{
    return [](const RealtimeClientConfig& config,
               RealtimeClientCallbacks callbacks) -> std::shared_ptr<SessionRealtimeClient> {
        return std::make_shared<RealRealtimeClient>(config, std::move(callbacks));
    };
}

AppControllerServices real_app_controller_services()
{
    return { real_realtime_client_factory(), real_microphone_factory(), real_audio_router_factory(),
        real_screen_capture_factory() };
}

} // namespace brivane
