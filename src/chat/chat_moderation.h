#pragma once
// A moderator's action the chat server announced: one message deleted (CLEARMSG), one viewer
// timed out or banned, or the whole chat cleared (CLEARCHAT). Lines it names must never reach the
// companion.

#include <string>

namespace brivane {

struct ChatModeration {
    enum class Scope {
        message, // `target`: the deleted message's id
        viewer, // `target`: the login of the viewer timed out or banned
        everyone, // the chat was cleared
    };
    Scope scope = Scope::everyone;
    std::string target;

    friend bool operator==(const ChatModeration&, const ChatModeration&) = default;
};

} // namespace brivane
