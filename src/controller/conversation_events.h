#pragma once
// What a running session's client reports about the conversation: the reply's voice, the player
// speaking, the two transcripts and the turns. The session runner binds a client's callbacks to
// one of these; only reports of the running session arrive. Every call comes on the client's
// own threads, with no lock of the runner held.

#include "common/converters.h"

#include <string>

namespace brivane {

class ConversationEvents {
public:
    virtual ~ConversationEvents() = default;
    // A piece of the reply's voice, PCM16 mono at 24 kHz.
    virtual void ai_audio(const std::string& pcm) = 0;
    // The player began to speak over the reply.
    virtual void user_speech_started() = 0;
    virtual void user_transcript(const std::string& text) = 0;
    virtual void assistant_transcript(const std::string& text, bool proactive) = 0;
    // A piece of the reply's transcript as it arrives, before the whole text is known.
    virtual void assistant_transcript_delta(const std::string& text) = 0;
    virtual void response_started(bool proactive) = 0;
    // The service's usage object of the finished reply (possibly empty).
    virtual void response_done(const Json& usage) = 0;
};

} // namespace brivane
