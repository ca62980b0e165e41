// The chat connection against a fake Twitch chat server over real TLS: the anonymous join, PING
// and PONG, viewer messages, hostile lines, reconnects, and addresses and certificates refused.

#include "chat/twitch_chat_client.h"

#include "support/fake_chat_server.h"
#include "support/scoped_environment.h"
#include "support/tls_test_certificates.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

namespace brivane {
namespace {

using test::FakeChatServer;

// Runs TwitchChatClient against FakeChatServer, with a test CA trusted for the whole suite. Every
// callback is recorded into vectors under one mutex, since callbacks may come from another thread
// than the test's. start_client points the client at the fake server through the URL override
// variable. It replaces the retry wait so each requested backoff is recorded but barely slept, and
// keeps the client for TearDown to stop. Tests poll with wait_until because delivery is
// asynchronous.
class TwitchChatClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test::ensure_core_application();
        test::trust_test_ca();
    }

    void TearDown() override
    {
        // Stops the client even when a test left early through a failed ASSERT.
        if (m_client) {
            m_client->stop();
        }
    }

    TwitchChatClient& start_client(FakeChatServer& server, const std::string& channel = "aki")
    {
        // Held in a member so the override stays set for every reconnect, not just while the
        // client is built.
        m_env = std::make_unique<test::ScopedEnvironment>(
            TwitchChatClient::URL_OVERRIDE_VARIABLE, server.base_url().c_str());
        TwitchChatCallbacks callbacks;
        callbacks.on_state = [this](ChatConnectionState state, const std::string& detail) {
            std::lock_guard lock(m_mutex);
            m_states.emplace_back(state, detail);
        };
        callbacks.on_message = [this](const ChatMessage& message) {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(message);
        };
        callbacks.on_event = [this](const StreamEvent& event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        };
        callbacks.on_moderation = [this](const ChatModeration& moderation) {
            std::lock_guard lock(m_mutex);
            m_moderations.push_back(moderation);
        };
        // Records how many messages existed when each frame ended. This lets a test prove that a
        // frame end is never reported between two lines of one frame.
        callbacks.on_frame_read = [this] {
            std::lock_guard lock(m_mutex);
            m_messages_at_frame_end.push_back(m_messages.size());
        };
        TwitchChatTuning tuning;
        // Waits on the stop flag for 0.02 s instead of the requested time, so reconnect tests run
        // fast while the requested delays can still be checked.
        tuning.retry_wait = [this](double seconds, Event& stop_flag) {
            {
                std::lock_guard lock(m_mutex);
                m_delays.push_back(seconds);
            }
            stop_flag.wait_for(0.02);
        };
        m_client = std::make_unique<TwitchChatClient>(channel, std::move(callbacks), std::move(tuning));
        m_client->start();
        return *m_client;
    }

    int count_state(ChatConnectionState wanted)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count_if(
            m_states.begin(), m_states.end(), [wanted](const auto& state) { return state.first == wanted; }));
    }

    std::vector<ChatMessage> messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

    std::unique_ptr<test::ScopedEnvironment> m_env;
    std::mutex m_mutex;
    std::vector<std::pair<ChatConnectionState, std::string>> m_states;
    std::vector<ChatMessage> m_messages;
    std::vector<StreamEvent> m_events;
    std::vector<ChatModeration> m_moderations;
    std::vector<std::size_t> m_messages_at_frame_end;
    std::vector<double> m_delays;
    std::unique_ptr<TwitchChatClient> m_client;
};

TEST_F(TwitchChatClientTest, JoinsAnonymouslyAnswersPingsAndDeliversViewerMessages)
{
    FakeChatServer server;
    ASSERT_TRUE(server.start());
    auto& client = start_client(server);
    ASSERT_TRUE(test::wait_until([&] { return count_state(ChatConnectionState::joined) == 1; }));
    EXPECT_TRUE(client.is_joined());

    // Before any server traffic there must be exactly three lines: capabilities for tags and
    // commands, an anonymous justinfan nick with digits, and the join.
    const auto lines = server.received_lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "CAP REQ :twitch.tv/tags twitch.tv/commands");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("NICK justinfan[0-9]+"))) << lines[1];
    EXPECT_EQ(lines[2], "JOIN #aki");

    ASSERT_TRUE(server.send_ping("tmi.twitch.tv"));
    // The PONG must echo the PING's argument.
    ASSERT_TRUE(server.wait_for_received("PONG :tmi.twitch.tv", 1, 15.0));

    ASSERT_TRUE(server.send_chat("aki", "yuuki", "ゆうき", "こんにちは！", "subscriber/6,premium/1"));
    // A message for another channel must be ignored, so only three messages are expected.
    ASSERT_TRUE(server.send_chat("other", "bob", "Bob", "wrong room"));
    // Two lines in one frame, the second without its line end.
    ASSERT_TRUE(server.send_text(":bob!bob@bob.tmi.twitch.tv PRIVMSG #aki :one\r\n"
                                 "@display-name=Bob :bob!bob@bob.tmi.twitch.tv PRIVMSG #aki :two"));
    ASSERT_TRUE(test::wait_until([&] { return messages().size() >= 3; }));
    // Lines sent through send_chat carry an id that the client passes on as the fifth field. The
    // raw send_text lines have no id tag.
    const std::vector<ChatMessage> expected {
        { "ゆうき", "こんにちは！", { "subscriber", "premium" }, "yuuki", "id-yuuki" },
        { "bob", "one", {}, "bob" },
        { "Bob", "two", {}, "bob" },
    };
    EXPECT_EQ(messages(), expected);
    // The end of a frame is told after all of its lines, never between them.
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(m_mutex);
        return !m_messages_at_frame_end.empty() && m_messages_at_frame_end.back() == 3;
    }));
    {
        std::lock_guard lock(m_mutex);
        // A recorded count of 2 would mean a frame end was reported after "one" and before "two".
        EXPECT_EQ(std::count(m_messages_at_frame_end.begin(), m_messages_at_frame_end.end(), 2U), 0)
            << "a frame ended between its two lines";
    }
    // The client itself never wrote more than its fixed lines.
    for (const auto& line : server.received_lines()) {
        EXPECT_TRUE(line.rfind("CAP ", 0) == 0 || line.rfind("NICK ", 0) == 0 || line.rfind("JOIN ", 0) == 0
            || line.rfind("PONG ", 0) == 0)
            << line;
    }
}

TEST_F(TwitchChatClientTest, HostileLinesAreSkippedOrArriveAsPlainData)
{
    FakeChatServer server;
    ASSERT_TRUE(server.start());
    start_client(server);
    ASSERT_TRUE(test::wait_until([&] { return count_state(ChatConnectionState::joined) == 1; }));

    // The prefix makes this line longer than MAX_LINE_BYTES, and it is expected to be dropped
    // rather than delivered cut short.
    ASSERT_TRUE(server.send_chat("aki", "big", "Big", std::string(TwitchChatClient::MAX_LINE_BYTES, 'x')));
    ASSERT_TRUE(server.send_line("@@@;;==;\\ :::: PRIVMSG"));
    ASSERT_TRUE(server.send_line("@badges=/;;=x;display-name=\\ :m!m@m PRIVMSG #aki :odd tags"));
    // A garbage line, a line with no command and three NUL bytes are all skipped without dropping
    // the connection.
    ASSERT_TRUE(server.send_line(std::string("\0\0\0", 3)));
    // A name whose escapes decode to CR LF: it arrives as data, for the filter to flatten.
    ASSERT_TRUE(server.send_chat("aki", "evil", "Evil\\r\\nPRIVMSG\\s#aki", "hi"));
    ASSERT_TRUE(server.send_chat("aki", "last", "Last", "end"));
    ASSERT_TRUE(test::wait_until([&] { return messages().size() >= 3; }));
    const std::vector<ChatMessage> expected {
        { "m", "odd tags", {}, "m" },
        { "Evil\r\nPRIVMSG #aki", "hi", {}, "evil", "id-evil" },
        { "Last", "end", {}, "last", "id-last" },
    };
    // Of the six lines sent, only these three become messages.
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(server.accepted_connections(), 1) << "nothing above is worth a reconnect";
}

TEST_F(TwitchChatClientTest, DeliversStreamEventsAndModeratorsActionsOfItsChannel)
{
    FakeChatServer server;
    ASSERT_TRUE(server.start());
    start_client(server);
    ASSERT_TRUE(test::wait_until([&] { return count_state(ChatConnectionState::joined) == 1; }));

    // Events and moderation for another channel must be dropped. The expected ids show the fake
    // server tags notices as notice-<login>-<msg-id>.
    ASSERT_TRUE(server.send_user_notice("other", "raid", "x", "X", "msg-param-viewerCount=1"));
    ASSERT_TRUE(server.send_user_notice("aki", "raid", "raider", "Raider", "msg-param-viewerCount=12"));
    ASSERT_TRUE(server.send_user_notice(
        "aki", "submysterygift", "gifter", "Gifter", "msg-param-mass-gift-count=5", "みんなにどうぞ"));
    ASSERT_TRUE(server.send_cheer("aki", "cho", "Cho", 100, "Cheer100 がんばれ"));
    ASSERT_TRUE(server.send_clear_message("other", "bob", "id-bob"));
    ASSERT_TRUE(server.send_clear_message("aki", "bob", "id-bob"));
    ASSERT_TRUE(server.send_clear_chat("aki", "bob"));
    ASSERT_TRUE(server.send_clear_chat("aki"));
    // Waiting for moderations is enough, because they are sent last and one connection delivers
    // its lines in order.
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(m_mutex);
        return m_moderations.size() >= 3;
    }));
    std::lock_guard lock(m_mutex);
    const std::vector<StreamEvent> events {
        { StreamEventKind::raid, "Raider", "raider", "notice-raider-raid", {}, 12, "" },
        { StreamEventKind::gift, "Gifter", "gifter", "notice-gifter-submysterygift", {}, 5, "みんなにどうぞ" },
        { StreamEventKind::cheer, "Cho", "cho", "id-cho", {}, 100, "Cheer100 がんばれ" },
    };
    EXPECT_EQ(m_events, events);
    const std::vector<ChatModeration> moderations {
        { ChatModeration::Scope::message, "id-bob" },
        { ChatModeration::Scope::viewer, "bob" },
        { ChatModeration::Scope::everyone, "" },
    };
    EXPECT_EQ(m_moderations, moderations);
    EXPECT_TRUE(m_messages.empty()) << "a cheer is no chat line";
}

TEST_F(TwitchChatClientTest, ReconnectsWithBackoffAndJoinsAgain)
{
    FakeChatServer server;
    ASSERT_TRUE(server.start());
    start_client(server);
    ASSERT_TRUE(test::wait_until([&] { return count_state(ChatConnectionState::joined) == 1; }));

    // An abrupt drop must lead to a retrying state, a first backoff of 2 seconds and a second
    // JOIN.
    ASSERT_TRUE(server.abort_connection());
    ASSERT_TRUE(test::wait_until([&] { return count_state(ChatConnectionState::joined) == 2; }));
    EXPECT_EQ(server.count_received("JOIN #aki"), 2);
    EXPECT_GE(count_state(ChatConnectionState::retrying), 1);
    {
        std::lock_guard lock(m_mutex);
        ASSERT_FALSE(m_delays.empty());
        EXPECT_EQ(m_delays.front(), 2.0);
    }

    // Maintenance notice: the server asks for a reconnect and the client comes back at once.
    const std::size_t waits_before = [&] {
        std::lock_guard lock(m_mutex);
        return m_delays.size();
    }();
    // RECONNECT followed by a normal close (code 1000) must reconnect without calling retry_wait.
    ASSERT_TRUE(server.send_line(":tmi.twitch.tv RECONNECT"));
    ASSERT_TRUE(server.close_connection(1000));
    ASSERT_TRUE(test::wait_until([&] { return count_state(ChatConnectionState::joined) == 3; }));
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_delays.size(), waits_before) << "no wait before a requested reconnect";
    }

    ASSERT_TRUE(server.send_chat("aki", "bob", "Bob", "back"));
    ASSERT_TRUE(test::wait_until([&] { return !messages().empty(); }));
    EXPECT_EQ(messages().back().text, "back");
}

TEST_F(TwitchChatClientTest, RefusesUntrustedCertificatesAndPlainAddresses)
{
    // This certificate is not signed by the test CA, so every handshake fails and no connection is
    // ever accepted.
    FakeChatServer untrusted(test::ServerCertificate::untrusted);
    ASSERT_TRUE(untrusted.start());
    start_client(untrusted);
    ASSERT_TRUE(test::wait_until([&] { return untrusted.tls_failures() >= 1; }));
    EXPECT_EQ(untrusted.accepted_connections(), 0);
    EXPECT_EQ(count_state(ChatConnectionState::joined), 0);
    m_client->stop();

    // A plain ws address that is not loopback must be refused inside start itself. Exactly one
    // failed state arrives synchronously, which is why states is read here with no lock or wait.
    const test::ScopedEnvironment plain(TwitchChatClient::URL_OVERRIDE_VARIABLE, "ws://chat.example.net:80");
    TwitchChatCallbacks callbacks;
    std::vector<std::pair<ChatConnectionState, std::string>> states;
    callbacks.on_state
        = [&states](ChatConnectionState state, const std::string& detail) { states.emplace_back(state, detail); };
    TwitchChatClient refused("aki", callbacks);
    refused.start();
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states[0].first, ChatConnectionState::failed);

    states.clear();
    // A channel containing CR LF is refused the same way, before anything is sent.
    TwitchChatClient bad_channel("aki\r\nJOIN #x", callbacks);
    bad_channel.start();
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states[0].first, ChatConnectionState::failed);
}

} // namespace
} // namespace brivane
