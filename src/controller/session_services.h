#pragma once
// The provider-neutral services a session controller drives, seen through small interfaces so that
// a controller can be tested with stand-ins, and the factories that make them. The real services
// (Microphone, GeminiMicrophone, AudioRouter, ScreenCaptureWorker) are wrapped by the factories in
// service_factories.h; tests replace single factories. Settings and callbacks are the real
// services' own records (MicrophoneCallbacks, AudioOutputsRequest,
// ScreenCaptureOptions, ScreenCaptureCallbacks).
//
// Each service is made for one session, started and stopped by the controller outside its lock;
// callbacks run on the service's own threads.

#include "audio/audio_router.h"
#include "audio/microphone_base.h"
#include "capture/capture_frame.h"
#include "capture/screen_capture_worker.h"
#include "common/audio_output.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brivane {

using TextCallback = std::function<void(const std::string& text)>;

class SessionMicrophone {
public:
    virtual ~SessionMicrophone() = default;
    // Opens and starts the input stream. On failure returns false with the failure's own text.
    [[nodiscard]] virtual bool start(std::string& error_text) = 0;
    // Closes the stream; never throws, safe more than once.
    virtual void stop() = 0;
    virtual void set_enabled(bool enabled) = 0;
};

class SessionAudioRouter {
public:
    virtual ~SessionAudioRouter() = default;
    // (Re)opens the enabled outputs; returns false when outputs were requested and none opened.
    virtual bool start(const AudioOutputsRequest& outputs) = 0;
    virtual void stop() = 0;
    virtual void write(const std::string& pcm) = 0;
    virtual void begin_response() = 0;
    virtual void finish_response() = 0;
    // Empties every output; returns the milliseconds of the current reply already played.
    virtual int interrupt() = 0;
    virtual void set_enabled(bool enabled) = 0;
    virtual void set_volume(AudioOutput output, double volume) = 0;
    [[nodiscard]] virtual bool is_playing() const = 0;
};

class SessionScreenCapture {
public:
    virtual ~SessionScreenCapture() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool is_running() const = 0;
    virtual void request_snapshot() = 0;
};

using MicrophoneFactory
    = std::function<std::shared_ptr<SessionMicrophone>(const std::string& device_id, MicrophoneCallbacks callbacks)>;
using AudioRouterFactory = std::function<std::shared_ptr<SessionAudioRouter>(TextCallback on_error)>;
using ScreenCaptureFactory = std::function<std::shared_ptr<SessionScreenCapture>(
    const ScreenCaptureOptions& options, ScreenCaptureCallbacks callbacks)>;

} // namespace brivane
