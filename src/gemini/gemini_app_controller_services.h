#pragma once
// What the Gemini session controller drives, as replaceable factories: the Live client seen
// through a small interface, and the shared microphone, router and capture factories. The
// defaults (`real_gemini_app_controller_services`) make the real services; tests replace single
// entries.

#include "controller/session_client.h"
#include "controller/session_services.h"
#include "gemini/gemini_live_client.h"
#include "gemini/gemini_text_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brivane {

// The part of GeminiLiveClient the controller uses. Every call is safe from any thread; `stop`
// must not be called from one of the client's own callbacks.
class SessionGeminiClient : public SessionClient {
public:
    [[nodiscard]] virtual bool is_connected() const = 0;
    // A reply is requested or in progress.
    [[nodiscard]] virtual bool is_response_active() const = 0;
    virtual bool send_text(std::string_view text) = 0;
    virtual bool send_screen_observation(std::string_view jpeg, std::string_view memory_context, bool periodic) = 0;
};

// One bounded request to the text-generation endpoint (for a session's summary).
using GeminiTextGenerator
    = std::function<GeminiTextOutcome(const GeminiTextRequest& request, std::chrono::milliseconds bound)>;

using GeminiClientFactory = std::function<std::shared_ptr<SessionGeminiClient>(
    const GeminiLiveClientOptions& options, GeminiLiveCallbacks callbacks)>;

struct GeminiAppControllerServices {
    GeminiClientFactory make_client;
    GeminiTextGenerator generate_text;
    MicrophoneFactory make_microphone;
    AudioRouterFactory make_audio_router;
    ScreenCaptureFactory make_screen_capture;
};

// GeminiLiveClient on the configured endpoint.
[[nodiscard]] GeminiClientFactory real_gemini_client_factory();

// Factories of the real services: GeminiLiveClient, GeminiMicrophone (16 kHz), AudioRouter and
// ScreenCaptureWorker.
[[nodiscard]] GeminiAppControllerServices real_gemini_app_controller_services();

} // namespace brivane
