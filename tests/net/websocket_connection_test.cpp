#include "net/websocket_connection.h"
#include "support/fake_tls_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brivane {
namespace {

using test::FakeTlsServer;
using test::ServerCertificate;

// Records what reaches the server.
class RecordingServer : public FakeTlsServer {
public:
    using FakeTlsServer::FakeTlsServer;
    ~RecordingServer() override { stop(); }

    std::vector<std::string> texts() const
    {
        std::lock_guard lock(observation_mutex());
        return m_texts;
    }
    bool wait_for_texts(std::size_t count, double seconds) const
    {
        return wait_until([&] { return m_texts.size() >= count; }, seconds);
    }

protected:
    void on_text(int, const std::string& text) override
    {
        {
            std::lock_guard lock(observation_mutex());
            m_texts.push_back(text);
        }
        notify_observers();
    }

private:
    std::vector<std::string> m_texts;
};

// What the handlers saw, in order, and a way to wait for it.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string>
        events; // "open", "text:<payload>", "binary:<payload>", "error:<text>", "close:<code>:<reason>"
    bool ended = false;

    void add(std::string event)
    {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        changed.notify_all();
    }
    bool wait_for(const std::string& prefix, double seconds)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (const auto& event : events) {
                if (event.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }
    bool wait_ended(double seconds)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended; });
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    // Events that end a connection: exactly one is expected.
    int terminal_count()
    {
        std::lock_guard lock(mutex);
        int count = 0;
        for (const auto& event : events) {
            count += event.rfind("error:", 0) == 0 || event.rfind("close:", 0) == 0;
        }
        return count;
    }
};

// One connection running on its own thread, like a client's reader thread.
class RunningConnection {
public:
    RunningConnection(
        const std::string& url, std::vector<WebSocketConnection::Header> headers, WebSocketOptions options = {})
    {
        WebSocketHandlers handlers;
        handlers.on_open = [this] { m_recorder.add("open"); };
        handlers.on_message = [this](const std::string& payload, bool binary) {
            m_recorder.add((binary ? "binary:" : "text:") + payload);
            if (payload == "echo-from-handler") {
                // Sending from inside a handler (the socket's own thread) must not deadlock.
                m_recorder.add(m_connection->send_text("reply-from-handler") ? "sent" : "not-sent");
            }
        };
        handlers.on_error = [this](const std::string& text) { m_recorder.add("error:" + text); };
        handlers.on_close = [this](int code, const std::string& reason) {
            m_recorder.add("close:" + std::to_string(code) + ":" + reason);
        };
        m_connection = std::make_unique<WebSocketConnection>(url, std::move(headers), handlers, options);
        m_thread = std::thread([this] {
            m_connection->run();
            {
                std::lock_guard lock(m_recorder.mutex);
                m_recorder.ended = true;
            }
            m_recorder.changed.notify_all();
        });
    }
    ~RunningConnection()
    {
        m_connection->close();
        m_thread.join();
    }

    WebSocketConnection& connection() { return *m_connection; }
    Recorder& recorder() { return m_recorder; }

private:
    Recorder m_recorder;
    std::unique_ptr<WebSocketConnection> m_connection;
    std::thread m_thread;
};

constexpr double WAIT_SECONDS = 30.0; // a sanitizer build's first TLS handshake on a loaded machine is slow
const std::string SECRET = "sk-test-5ecret-value-0123456789";

class WebSocketConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::trust_test_ca(); }
};

TEST_F(WebSocketConnectionTest, ExchangesFramesBothWaysAndClosesFromAnotherThread)
{
    RecordingServer server;
    ASSERT_TRUE(server.start());
    RunningConnection client(
        server.base_url() + "/v1/realtime?model=m%2Fx", { { "Authorization", "Bearer " + SECRET } });
    ASSERT_TRUE(client.recorder().wait_for("open", WAIT_SECONDS));
    ASSERT_TRUE(server.wait_for_open(1, WAIT_SECONDS));

    const auto handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 1U);
    EXPECT_EQ(handshakes[0].path_and_query, "/v1/realtime?model=m%2Fx");
    EXPECT_EQ(handshakes[0].headers.at("authorization"), "Bearer " + SECRET);

    // Text and binary frames arrive as sent, multi-byte text intact.
    ASSERT_TRUE(server.send_text(R"({"type":"x","text":"こんにちは"})"));
    ASSERT_TRUE(server.send_binary(std::string("\xff\x00\x01", 3)));
    ASSERT_TRUE(client.recorder().wait_for("binary:", WAIT_SECONDS));
    EXPECT_TRUE(client.recorder().wait_for(R"(text:{"type":"x","text":"こんにちは"})", 0.1));
    EXPECT_TRUE(client.recorder().wait_for(std::string("binary:\xff\x00\x01", 10), 0.1));

    // Frames from several threads all arrive, each thread's frames in order, and a handler may
    // send on the socket's own thread.
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(client.connection().send_text(std::to_string(t) + ":" + std::to_string(i)));
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(server.send_text("echo-from-handler"));
    ASSERT_TRUE(server.wait_for_texts(151, WAIT_SECONDS));
    const auto texts = server.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "reply-from-handler"), texts.end());
    for (int t = 0; t < 3; ++t) {
        int expected = 0;
        for (const auto& text : texts) {
            if (text.rfind(std::to_string(t) + ":", 0) == 0) {
                EXPECT_EQ(text, std::to_string(t) + ":" + std::to_string(expected));
                ++expected;
            }
        }
        EXPECT_EQ(expected, 50);
    }

    client.connection().close(1000, "bye");
    ASSERT_TRUE(client.recorder().wait_ended(WAIT_SECONDS));
    EXPECT_EQ(client.recorder().terminal_count(), 1);
    EXPECT_TRUE(client.recorder().wait_for("close:1000", 0.1));
    EXPECT_FALSE(client.connection().is_open());
    EXPECT_FALSE(client.connection().send_text("late"));
}

// How a connection ends, seen from the handlers: one terminal report each time.
TEST_F(WebSocketConnectionTest, ReportsEveryWayAConnectionEnds)
{
    struct Case {
        const char* name;
        std::function<void(RecordingServer&)> fault;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        { "close handshake with code", [](RecordingServer& s) { s.close_connection(4001, "going away"); },
            "close:4001:going away" },
        { "abrupt drop", [](RecordingServer& s) { s.abort_connection(); }, "error:" },
        { "hung peer: no pong", [](RecordingServer& s) { s.stop_reading(); }, "error:ping/pong timed out" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        ASSERT_TRUE(server.start());
        WebSocketOptions options;
        options.ping_interval_seconds = 0.2;
        // Far longer than a loaded machine takes to answer a ping, and well within WAIT_SECONDS.
        options.pong_timeout_seconds = 2.0;
        options.ping_payload = "gc-kzfgrwa";
        RunningConnection client(server.base_url() + "/", {}, options);
        ASSERT_TRUE(client.recorder().wait_for("open", WAIT_SECONDS));
        ASSERT_TRUE(server.wait_for_open(1, WAIT_SECONDS));
        // Ping rounds for longer than the pong time-out pass without trouble while the peer
        // answers: pongs are noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ASSERT_EQ(client.recorder().terminal_count(), 0);
        c.fault(server);
        ASSERT_TRUE(client.recorder().wait_ended(WAIT_SECONDS));
        EXPECT_TRUE(client.recorder().wait_for(c.expected_prefix, 0.1))
            << ::testing::PrintToString(client.recorder().snapshot());
        EXPECT_EQ(client.recorder().terminal_count(), 1);
    }
}

// A service that ends a session while the client still streams to it has not read all the
// client sent. Had the server closed its socket then, its system would answer the unread bytes with
// a reset, and the client's system would drop the close frame still waiting to be read.
TEST_F(WebSocketConnectionTest, TheServersCloseReachesAClientThatIsStillSending)
{
    RecordingServer server;
    ASSERT_TRUE(server.start());
    RunningConnection client(server.base_url() + "/", {});
    ASSERT_TRUE(client.recorder().wait_for("open", WAIT_SECONDS));
    ASSERT_TRUE(server.wait_for_open(1, WAIT_SECONDS));
    server.stop_reading();
    const std::string block(32 * 1024, 'a');
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(client.connection().send_text(block));
    }
    ASSERT_TRUE(test::wait_until([&] { return client.connection().unsent_bytes() == 0; }, WAIT_SECONDS));
    ASSERT_TRUE(server.close_connection(1001, "session over"));
    ASSERT_TRUE(client.recorder().wait_ended(WAIT_SECONDS));
    EXPECT_TRUE(client.recorder().wait_for("close:1001:session over", 0.1))
        << ::testing::PrintToString(client.recorder().snapshot());
    EXPECT_EQ(client.recorder().terminal_count(), 1);
}

TEST_F(WebSocketConnectionTest, FailedOpeningsAreErrorsThatNeverQuoteCredentials)
{
    struct Case {
        const char* name;
        ServerCertificate certificate;
        int refuse_status;
        std::string expected_in_error;
    };
    const std::vector<Case> cases = {
        { "certificate not signed by a trusted CA", ServerCertificate::untrusted, 0, "" },
        { "handshake refused with 401", ServerCertificate::trusted, 401, "401" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server(c.certificate);
        ASSERT_TRUE(server.start());
        if (c.refuse_status != 0) {
            server.refuse_handshakes(c.refuse_status);
        }
        RunningConnection client(server.base_url() + "/ws?key=" + SECRET, { { "Authorization", "Bearer " + SECRET } });
        ASSERT_TRUE(client.recorder().wait_ended(WAIT_SECONDS));
        const auto events = client.recorder().snapshot();
        ASSERT_EQ(events.size(), 1U) << ::testing::PrintToString(events);
        EXPECT_EQ(events[0].rfind("error:", 0), 0U) << events[0];
        EXPECT_NE(events[0].find(c.expected_in_error), std::string::npos) << events[0];
        EXPECT_EQ(events[0].find(SECRET), std::string::npos) << events[0];
        EXPECT_EQ(server.accepted_connections(), 0);
    }
}

// A connection that never opened was not closed: it ends with the socket's own error text.
TEST_F(WebSocketConnectionTest, RefusedConnectionIsAnErrorNotAClose)
{
    test::ensure_core_application();
    const int port = test::refused_port();
    ASSERT_NE(port, 0);
    RunningConnection client("wss://localhost:" + std::to_string(port) + "/ws?key=" + SECRET, {});
    ASSERT_TRUE(client.recorder().wait_ended(WAIT_SECONDS));
    const auto events = client.recorder().snapshot();
    ASSERT_EQ(events.size(), 1U) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0].rfind("error:", 0), 0U) << events[0];
    EXPECT_NE(events[0].find("refused"), std::string::npos) << events[0];
}

TEST_F(WebSocketConnectionTest, ClosedBeforeRunNeverConnects)
{
    RecordingServer server;
    ASSERT_TRUE(server.start());
    int callbacks = 0;
    WebSocketHandlers handlers;
    handlers.on_open = [&] { ++callbacks; };
    handlers.on_error = [&](const std::string&) { ++callbacks; };
    handlers.on_close = [&](int, const std::string&) { ++callbacks; };
    WebSocketConnection connection(server.base_url() + "/", {}, handlers);
    EXPECT_FALSE(connection.send_text("too early"));
    connection.close();
    connection.run();
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(server.accepted_connections(), 0);
}

// A message beyond the bound is never delivered: the connection ends instead (the bound is lowered
// here; the product's is 16 MiB).
TEST_F(WebSocketConnectionTest, AMessageBeyondTheIncomingBoundEndsTheConnection)
{
    RecordingServer server;
    ASSERT_TRUE(server.start());
    WebSocketOptions options;
    options.max_incoming_message_bytes = 1024;
    RunningConnection client(server.base_url() + "/v1/realtime", {}, options);
    ASSERT_TRUE(client.recorder().wait_for("open", WAIT_SECONDS));
    ASSERT_TRUE(server.send_text(std::string(1024, 'a')));
    ASSERT_TRUE(client.recorder().wait_for("text:a", WAIT_SECONDS));
    ASSERT_TRUE(server.send_text(std::string(1025, 'b')));
    ASSERT_TRUE(client.recorder().wait_ended(WAIT_SECONDS));
    EXPECT_EQ(client.recorder().terminal_count(), 1);
    for (const auto& event : client.recorder().snapshot()) {
        EXPECT_NE(event.rfind("text:b", 0), 0u);
    }
}

} // namespace
} // namespace brivane
