#pragma once
// Twitch channel names as the player types them and as they go on the wire. A channel is a
// Twitch login: 1 to 25 of a-z, 0-9 and '_'. Nothing else ever reaches an IRC line, so a name
// cannot smuggle a second command into the JOIN.

#include <optional>
#include <string>
#include <string_view>

namespace brivane {

inline constexpr std::size_t MAX_CHANNEL_LENGTH = 25;

[[nodiscard]] bool is_valid_channel(std::string_view channel);

// What the player typed ("#Name", "twitch.tv/name", "https://www.twitch.tv/name") as a login;
// empty when it is not one.
[[nodiscard]] std::optional<std::string> normalised_channel(std::string_view typed);

// The chat server's address: the default, or the one in AI_BRIVANE_TWITCH_URL when that is a
// wss URL, or a ws URL to a loopback address. Empty when the override is set but refused.
[[nodiscard]] std::string twitch_chat_url(const char* override_variable);

} // namespace brivane
