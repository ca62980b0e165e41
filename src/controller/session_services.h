#pragma once
// The provider-neutral services a session controller drives, seen through small interfaces so that
// a controller can be tested with stand-ins, and the factories that make them. The real services
// (Microphone, GeminiMicrophone, AudioRouter, ScreenCaptureWorker) are wrapped by the default
// factories in service_factories.h; tests replace single factories.
//
// Each service is made for one session, started and stopped by the controller outside its lock;
// callbacks run on the service's own threads.

#include "capture/capture_frame.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brivane {

using TextCallback = std::function<void(const std::string& text)>;

struct MicrophoneCallbacks {
    std::function<void(const std::string& pcm)> on_audio; // one block of PCM16 mono
    std::function<void(double level)> on_level; // 0.0..1.0
    TextCallback on_error;
};

class SessionMicrophone {
public:
    virtual ~SessionMicrophone() = default;
    // Opens and starts the input stream. On failure returns false with the failure's own text.
    [[nodiscard]] virtual bool start(std::string& error_text) = 0;
    // Closes the stream; never throws, safe more than once.
    virtual void stop() = 0;
    virtual void set_enabled(bool enabled) = 0;
};

struct AudioOutputSettings {
    std::string monitor_device;
    bool monitor_enabled = true;
    double monitor_volume = 0.9;
    std::string obs_device;
    bool obs_enabled = false;
    double obs_volume = 0.9;
};

class SessionAudioRouter {
public:
    virtual ~SessionAudioRouter() = default;
    // (Re)opens the enabled outputs; returns false when outputs were requested and none opened.
    virtual bool start(const AudioOutputSettings& outputs) = 0;
    virtual void stop() = 0;
    virtual void write(const std::string& pcm) = 0;
    virtual void begin_response() = 0;
    virtual void finish_response() = 0;
    // Empties every output; returns the milliseconds of the current reply already played.
    virtual int interrupt() = 0;
    virtual void set_enabled(bool enabled) = 0;
    virtual void set_volume(const std::string& output, double volume) = 0;
    [[nodiscard]] virtual bool is_playing() const = 0;
};

struct CaptureWorkerSettings {
    int monitor_index = 0;
    double interval_seconds = 2.0;
    double change_threshold = 0.08;
    int max_long_edge = 960;
    int jpeg_quality = 65;
    std::optional<double> periodic_interval_seconds;
};

struct CaptureWorkerCallbacks {
    std::function<void(const CaptureFrame& frame)> on_frame;
    TextCallback on_status;
    TextCallback on_error;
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
    const CaptureWorkerSettings& settings, CaptureWorkerCallbacks callbacks)>;

} // namespace brivane
