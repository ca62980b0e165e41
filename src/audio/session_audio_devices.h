#pragma once
// The two audio devices of a session seen through small interfaces, so that the session's audio
// can be tested with stand-ins, and the factories that make them. The real devices (Microphone,
// GeminiMicrophone, AudioRouter) are wrapped by the factories in audio_device_factories.h; tests
// replace single factories.
//
// Each device is made for one session and started and stopped by SessionAudio; its callbacks run
// on the device's own threads.

#include "audio/audio_router.h"
#include "audio/microphone_base.h"
#include "common/audio_output.h"

#include <functional>
#include <memory>
#include <string>

namespace brivane {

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

using MicrophoneFactory
    = std::function<std::shared_ptr<SessionMicrophone>(const std::string& device_id, MicrophoneCallbacks callbacks)>;
using AudioRouterFactory
    = std::function<std::shared_ptr<SessionAudioRouter>(std::function<void(const std::string& message)> on_error)>;

} // namespace brivane
