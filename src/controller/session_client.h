#pragma once
// What the session runner needs of either stack's client: the connection's start and stop, and
// the microphone's way in. Each stack's own client interface adds its messages.

#include <string_view>

namespace brivane {

class SessionClient {
public:
    virtual ~SessionClient() = default;
    virtual void start() = 0;
    // Never from one of the client's own callbacks: it waits for the client's threads.
    virtual void stop() = 0;
    // PCM16 mono at the stack's microphone rate; false when it was not taken.
    virtual bool send_audio(std::string_view pcm) = 0;
};

} // namespace brivane
