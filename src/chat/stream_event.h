#pragma once
// Something that happened on the stream, as the chat server announced it: a raid, a subscription
// (new or renewed), gifted subscriptions, or a cheer with bits. The companion hears these as
// events of their own, never as a viewer's chat line.

#include <string>

namespace brivane {

enum class StreamEventKind {
    raid, // count: the raiding viewers
    subscription, // count: the months subscribed so far (1 for a new one)
    gift, // count: the subscriptions given; `recipient` when one was given to one viewer
    cheer, // count: the bits
};

struct StreamEvent {
    StreamEventKind kind = StreamEventKind::raid;
    std::string name; // who did it: the display name, else the login; may hold any script
    std::string login;
    std::string id; // the server's message id, for a moderator's deletion
    std::string recipient; // a single gift's receiver, else empty
    int count = 0;
    std::string text; // the event's own message, written by the viewer; may be empty

    friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// Which kinds of event the streamer wants the companion to hear.
struct StreamEventSwitches {
    bool raids = true;
    bool subscriptions = true;
    bool gifts = true;
    bool cheers = true;

    [[nodiscard]] bool allows(StreamEventKind kind) const
    {
        switch (kind) {
        case StreamEventKind::raid:
            return raids;
        case StreamEventKind::subscription:
            return subscriptions;
        case StreamEventKind::gift:
            return gifts;
        case StreamEventKind::cheer:
            return cheers;
        }
        return false;
    }
    friend bool operator==(const StreamEventSwitches&, const StreamEventSwitches&) = default;
};

} // namespace brivane
