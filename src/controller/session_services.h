#pragma once
// The provider-neutral services a session controller drives, seen through small interfaces so that
// a controller can be tested with stand-ins, and the factories that make them: the audio devices
// (audio/session_audio_devices.h) and the screen capture worker. The real capture worker is
// wrapped by the factory in service_factories.h; tests replace single factories. Settings and
// callbacks are the real services' own records (ScreenCaptureOptions, ScreenCaptureCallbacks).
//
// Each service is made for one session, started and stopped by the controller outside its lock;
// callbacks run on the service's own threads.

#include "audio/session_audio_devices.h"
#include "capture/capture_frame.h"
#include "capture/screen_capture_worker.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brivane {

using TextCallback = std::function<void(const std::string& text)>;

class SessionScreenCapture {
public:
    virtual ~SessionScreenCapture() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool is_running() const = 0;
    virtual void request_snapshot() = 0;
};

using ScreenCaptureFactory = std::function<std::shared_ptr<SessionScreenCapture>(
    const ScreenCaptureOptions& options, ScreenCaptureCallbacks callbacks)>;

} // namespace brivane
