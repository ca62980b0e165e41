#pragma once
// Reads one Twitch channel's chat: an anonymous, read-only IRC connection over a TLS WebSocket
// (no account, no key), kept open and reopened after every drop with the shared backoff. It asks
// for message tags, joins the channel, answers the server's PING and hands every viewer message
// on as a ChatMessage, every raid, subscription, gift and cheer as a StreamEvent, and every
// moderator's deletion, timeout or ban as a ChatModeration. It sends nothing but its own fixed lines.
//
// Life cycle: construct, start() (thread "twitch-chat"), stop() (safe twice, from any thread); the
// destructor stops and no callback begins afterwards. Callbacks run on the reader thread.

#include "chat/chat_message.h"
#include "chat/chat_moderation.h"
#include "chat/stream_event.h"
#include "common/clock.h"
#include "common/event.h"

#include <functional>
#include <memory>
#include <string>

namespace brivane {

enum class ChatConnectionState {
    connecting,
    joined, // the channel's messages are arriving
    retrying, // dropped; the next attempt waits
    stopped, // ended by stop()
    failed, // cannot connect at all (a refused address or channel name)
};

struct TwitchChatCallbacks {
    // `detail`: the delay in seconds for retrying, a reason for failed, else empty.
    std::function<void(ChatConnectionState state, const std::string& detail)> on_state;
    std::function<void(const ChatMessage& message)> on_message;
    std::function<void(const StreamEvent& event)> on_event;
    std::function<void(const ChatModeration& moderation)> on_moderation;
    // After the lines of one received frame have all been reported, so that a reader can hand
    // them on together (Twitch packs many lines into a frame; a raid and its lines arrive as one).
    std::function<void()> on_frame_read;
    // Technical lines for the log (English).
    std::function<void(const std::string& line)> on_log;
};

// Timings that tests change; the defaults are the product's.
struct TwitchChatTuning {
    double ping_interval_seconds = 30.0;
    double pong_timeout_seconds = 15.0;
    std::function<void(double delay_seconds, Event& stop_flag)> retry_wait;
    MonotonicClock clock;
};

class TwitchChatClient {
public:
    // Replaces the address of Twitch's chat server (tests point it at a local server).
    static constexpr const char* URL_OVERRIDE_VARIABLE = "AI_BRIVANE_TWITCH_URL";
    // A line longer than this is no chat line (Twitch allows 500 characters plus tags).
    static constexpr std::size_t MAX_LINE_BYTES = 16 * 1024;

    TwitchChatClient(std::string channel, TwitchChatCallbacks callbacks, TwitchChatTuning tuning = {});
    ~TwitchChatClient();

    TwitchChatClient(const TwitchChatClient&) = delete;
    TwitchChatClient& operator=(const TwitchChatClient&) = delete;

    void start();
    void stop();
    [[nodiscard]] bool is_joined() const;
    [[nodiscard]] const std::string& channel() const;

private:
    class Core;
    std::shared_ptr<Core> m_core;
};

// An anonymous login: "justinfan" and a few random digits.
[[nodiscard]] std::string anonymous_nick();

} // namespace brivane
