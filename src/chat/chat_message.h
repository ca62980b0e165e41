#pragma once
// One line a viewer wrote in the stream's chat, as the chat server delivered it.

#include <string>
#include <vector>

namespace brivane {

struct ChatMessage {
    std::string name; // the display name, else the login; may hold any script
    std::string text; // emotes already taken out
    std::vector<std::string> badges; // badge names without versions, e.g. "subscriber", "moderator"
    std::string login; // the account name, a-z 0-9 _ on Twitch; empty when the line named none
    std::string id; // the server's message id, for a moderator's deletion; may be empty

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

} // namespace brivane
