#pragma once
// What the GPT session controller drives, as replaceable factories: the Realtime client seen
// through a small interface, and the shared microphone, router and capture factories. The
// defaults (`real_app_controller_services`) make the real services; tests replace single entries.

#include "common/converters.h"
#include "controller/session_client.h"
#include "controller/session_services.h"
#include "gpt/realtime_client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

class SessionRealtimeClient : public SessionClient {
public:
    virtual bool send_image(const std::vector<std::uint8_t>& jpeg, const std::string& memory_context) = 0;
    virtual bool request_proactive_comment(const std::string& memory_context) = 0;
    virtual bool send_viewer_comments(const std::string& text) = 0;
    virtual bool truncate_last_response(int played_ms) = 0;
    // See RealtimeClient::request_summary.
    virtual std::optional<SummaryReply> request_summary(
        std::string_view instructions, std::string_view input, std::chrono::milliseconds bound)
        = 0;
};

using RealtimeClientFactory = std::function<std::shared_ptr<SessionRealtimeClient>(
    const RealtimeClientConfig& config, RealtimeClientCallbacks callbacks)>;

struct AppControllerServices {
    RealtimeClientFactory make_client;
    MicrophoneFactory make_microphone;
    AudioRouterFactory make_audio_router;
    ScreenCaptureFactory make_screen_capture;
};

[[nodiscard]] RealtimeClientFactory real_realtime_client_factory();

// Factories of the real services: RealtimeClient, Microphone (24 kHz), AudioRouter and
// ScreenCaptureWorker.
[[nodiscard]] AppControllerServices real_app_controller_services();

} // namespace brivane
