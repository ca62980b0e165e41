/*
 * Connects anonymously to one channel's chat and turns each received line into callbacks.
 * TwitchChatClient only forwards to a shared Core, which owns a ReconnectingConnection and gives
 * it hooks. On each open, Core sends the capability, nick and join lines. Each frame is split into
 * lines, parsed, and offered in turn to the message, event and moderation readers; connection
 * changes become on_state reports. The channel counts as joined once the server echoes this
 * client's own JOIN. Every report goes through the connection's report, and the destructor stops
 * the connection before closing the reports.
 */
#include "chat/twitch_chat_client.h"

#include "chat/chat_channel.h"
#include "chat/irc_line.h"
#include "net/reconnecting_connection.h"

#include <random>
#include <string_view>

namespace brivane {

namespace {

constexpr std::string_view CAPABILITIES = "CAP REQ :twitch.tv/tags twitch.tv/commands";

// Splits on LF, strips one trailing CR and drops empty lines. For example, "PING :x\r\n\r\nPING
// :y" gives "PING :x" and "PING :y".
std::vector<std::string_view> lines_of(std::string_view payload)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < payload.size()) {
        std::size_t end = payload.find('\n', start);
        if (end == std::string_view::npos) {
            end = payload.size();
        }
        std::string_view line = payload.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

} // namespace

std::string anonymous_nick()
{
    // A new random_device is made on each call. The five digits run from 10000 to 99999, e.g.
    // "justinfan12345".
    std::random_device seed;
    std::uniform_int_distribution<int> digits(10000, 99999);
    return "justinfan" + std::to_string(digits(seed));
}

class TwitchChatClient::Core : public std::enable_shared_from_this<Core> {
public:
    // The hooks capture this. m_nick is set before m_connection because members are initialised in
    // declaration order.
    Core(std::string channel, TwitchChatCallbacks callbacks, TwitchChatTuning tuning)
        : m_channel(std::move(channel))
        , m_callbacks(std::move(callbacks))
        , m_nick(anonymous_nick())
        , m_connection(options(tuning), hooks())
    {
    }

    void start()
    {
        // Calling start a second time while the connection runs does nothing.
        if (m_connection.is_running()) {
            return;
        }
        // A bad channel or URL is reported as failed directly through guarded_call, and no
        // connection is started.
        if (!is_valid_channel(m_channel)) {
            (void)guarded_call(m_callbacks.on_state, ChatConnectionState::failed, std::string("invalid channel name"));
            return;
        }
        const std::string url = twitch_chat_url(URL_OVERRIDE_VARIABLE);
        if (url.empty()) {
            (void)guarded_call(m_callbacks.on_state, ChatConnectionState::failed,
                std::string(URL_OVERRIDE_VARIABLE) + " must be a wss URL (ws only to a loopback address)");
            return;
        }
        (void)m_connection.start(url, {}, shared_from_this());
    }

    void stop() { m_connection.stop(); }
    void close_reports() { m_connection.close_reports(); }
    [[nodiscard]] bool is_joined() const { return m_connection.is_ready(); }
    [[nodiscard]] const std::string& channel() const { return m_channel; }

private:
    static ReconnectingConnectionOptions options(const TwitchChatTuning& tuning)
    {
        ReconnectingConnectionOptions options;
        options.reader_thread_name = "twitch-chat";
        options.socket.ping_interval_seconds = tuning.ping_interval_seconds;
        options.socket.pong_timeout_seconds = tuning.pong_timeout_seconds;
        options.clock = tuning.clock;
        options.retry_wait = tuning.retry_wait;
        return options;
    }

    ReconnectingConnectionHooks hooks()
    {
        ReconnectingConnectionHooks hooks;
        hooks.on_attempt = [this] { _report(m_callbacks.on_state, ChatConnectionState::connecting, std::string()); };
        hooks.on_open = [this] { _on_open(); };
        // on_frame_read is reported only after every line of the payload has been handled, so a
        // reader can collect one frame's lines together.
        hooks.on_message = [this](const std::string& payload, bool) {
            for (const std::string_view line : lines_of(payload)) {
                _on_line(line);
            }
            _report(m_callbacks.on_frame_read);
        };
        hooks.on_socket_error = [this](const std::string& text) { _log("Chat connection error: " + text); };
        hooks.on_close = [this](int code, const std::string& reason) {
            _log("Chat connection closed (" + std::to_string(code) + (reason.empty() ? "" : ", " + reason) + ")");
        };
        hooks.on_run_failure = [this](const std::string& failure) { _log("Chat connection failed: " + failure); };
        hooks.on_retry = [this](int delay_seconds) {
            _report(m_callbacks.on_state, ChatConnectionState::retrying, std::to_string(delay_seconds));
        };
        // Only a stop that was asked for reports stopped; any other end of the run reports nothing
        // here.
        hooks.on_finished = [this] {
            if (m_connection.stop_requested()) {
                _report(m_callbacks.on_state, ChatConnectionState::stopped, std::string());
            }
        };
        return hooks;
    }

    void _on_open()
    {
        // Anonymous and read-only: no password line, a guest nick, one channel.
        _send(CAPABILITIES);
        // Runs on every open, reconnects included, so each new connection asks for tags again and
        // rejoins the channel.
        _send("NICK " + m_nick);
        _send("JOIN #" + m_channel);
    }

    void _on_line(std::string_view text)
    {
        // The size check comes before parsing, so an oversized line is never parsed.
        if (text.size() > MAX_LINE_BYTES) {
            _log("Chat line of " + std::to_string(text.size()) + " bytes skipped");
            return;
        }
        const std::optional<IrcLine> line = parse_irc_line(text);
        if (!line) {
            return;
        }
        if (line->command == "PING") {
            // The server's parameter is echoed through _one_line, so it cannot add a second line.
            // Without a parameter, a fixed server name is sent back.
            _send("PONG :" + (line->params.empty() ? std::string("tmi.twitch.tv") : _one_line(line->params.back())));
        } else if (line->command == "RECONNECT") {
            // The server is about to close this connection for maintenance: come back at once.
            m_connection.resume_at_once();
        } else if (line->command == "JOIN" && _is_our_channel(*line) && nick_of(line->prefix) == m_nick) {
            // Only this client's own nick joining our channel marks the connection ready. JOINs
            // from anyone else fall through to the checks below.
            m_connection.mark_ready();
            _log("Chat joined #" + m_channel);
            _report(m_callbacks.on_state, ChatConnectionState::joined, std::string());
        } else if (line->command == "NOTICE" && !line->params.empty()) {
            _log("Chat notice: " + _one_line(line->params.back()));
        } else if (_is_our_channel(*line)) {
            // The readers are tried in order. A PRIVMSG with bits fails the message reader and is
            // taken as an event; a line no reader claims is ignored.
            if (const auto message = chat_message_from(*line)) {
                _report(m_callbacks.on_message, *message);
            } else if (const auto event = stream_event_from(*line)) {
                _report(m_callbacks.on_event, *event);
            } else if (const auto moderation = chat_moderation_from(*line)) {
                _report(m_callbacks.on_moderation, *moderation);
            }
        }
    }

    [[nodiscard]] bool _is_our_channel(const IrcLine& line) const
    {
        // Compares exactly, byte for byte, with "#" followed by the stored channel name.
        return !line.params.empty() && line.params.front() == "#" + m_channel;
    }

    // Text from the server echoed into a line of our own or the log: never more than one line.
    static std::string _one_line(std::string_view text)
    {
        // Keeps at most the first 200 bytes, and turns CR, LF and NUL into spaces.
        std::string out(text.substr(0, 200));
        for (char& c : out) {
            if (c == '\r' || c == '\n' || c == '\0') {
                c = ' ';
            }
        }
        return out;
    }

    void _send(std::string_view line) { (void)m_connection.send(line); }

    void _log(const std::string& line) { _report(m_callbacks.on_log, line); }

    template <typename Callback, typename... Args> void _report(const Callback& callback, Args&&... args)
    {
        m_connection.report(callback, std::forward<Args>(args)...);
    }

    const std::string m_channel;
    const TwitchChatCallbacks m_callbacks;
    const std::string m_nick;
    ReconnectingConnection m_connection;
};

TwitchChatClient::TwitchChatClient(std::string channel, TwitchChatCallbacks callbacks, TwitchChatTuning tuning)
    : m_core(std::make_shared<Core>(std::move(channel), std::move(callbacks), std::move(tuning)))
{
}

TwitchChatClient::~TwitchChatClient()
{
    // The connection is stopped before reports are closed.
    m_core->stop();
    m_core->close_reports();
}

void TwitchChatClient::start()
{
    m_core->start();
}

void TwitchChatClient::stop()
{
    m_core->stop();
}

bool TwitchChatClient::is_joined() const
{
    return m_core->is_joined();
}

const std::string& TwitchChatClient::channel() const
{
    return m_core->channel();
}

} // namespace brivane
