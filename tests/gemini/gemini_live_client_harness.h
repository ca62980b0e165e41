#pragma once
// What the Gemini Live client tests share: a thread-safe record of every callback, a clock moved
// by hand, an accessor for the client's internal steps and a fixture that runs the client against
// the fake Live server over real TLS.

#include "common/timer_scheduler.h"
#include "gemini/gemini_live_client.h"
#include "gemini/gemini_live_client_core.h"
#include "support/fake_live_server.h"
#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brivane {

// Reaches the client's internal steps (a friend of GeminiLiveClient).
struct GeminiLiveClientProbe {
    static std::optional<std::uint64_t> begin(GeminiLiveClient& client, bool proactive)
    {
        return client.m_core->_begin_response_request(proactive);
    }
    static void rollback(GeminiLiveClient& client, std::uint64_t generation)
    {
        client.m_core->_rollback_response_request(generation);
    }
    static void server_content(GeminiLiveClient& client, const Json& content)
    {
        client.m_core->_handle_server_content(content);
    }
    static void message(GeminiLiveClient& client, const std::string& payload)
    {
        client.m_core->_on_message(payload, true);
    }
    static void set_connected(GeminiLiveClient& client) { client.m_core->m_connection.mark_ready(); }
    static std::uint64_t generation(GeminiLiveClient& client)
    {
        std::lock_guard lock(client.m_core->m_state_mutex);
        return client.m_core->m_response_generation;
    }
};

namespace test {

// Every callback of one client, in arrival order, as "kind|details" lines; an error that is more
// than a plain one names its kind: "error|refused|…", "error|unreadable|…".
class ClientEvents {
public:
    GeminiLiveCallbacks callbacks()
    {
        GeminiLiveCallbacks c;
        c.on_status = [this](const std::string& message, SessionState state) {
            add("status|" + std::string(session_state_name(state)) + "|" + message);
        };
        c.on_error = [this](const SessionError& error) {
            const auto kind = [&]() -> std::string {
                switch (error.kind) {
                case ReportKind::plain:
                    return "";
                case ReportKind::refused:
                    return "refused|";
                case ReportKind::unreadable:
                    return "unreadable|";
                case ReportKind::stopped:
                    return "stopped|";
                }
                return "";
            };
            add("error|" + kind() + error.text);
        };
        c.on_session_ready = [this] { add("ready"); };
        c.on_audio = [this](const std::string& pcm) {
            audio_bytes += pcm.size();
            add("audio|" + std::to_string(pcm.size()));
        };
        c.on_user_speech_started = [this] { add("speech_started"); };
        c.on_user_transcript = [this](const std::string& text) { add("user|" + text); };
        c.on_assistant_transcript = [this](const std::string& text, bool proactive) {
            add(std::string("assistant|") + (proactive ? "proactive|" : "reply|") + text);
        };
        c.on_response_started
            = [this](bool proactive) { add(std::string("started|") + (proactive ? "proactive" : "reply")); };
        c.on_response_done = [this](const Json& usage) { add("done|" + usage.dump()); };
        c.on_diagnostic = [this](const std::string& message) { add("diag|" + message); };
        return c;
    }

    void add(std::string line)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
        }
        m_changed.notify_all();
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    // Lines that begin with `prefix`.
    std::vector<std::string> with_prefix(const std::string& prefix) const
    {
        std::vector<std::string> result;
        for (const auto& line : lines()) {
            if (line.starts_with(prefix)) {
                result.push_back(line);
            }
        }
        return result;
    }

    std::size_t count(const std::string& prefix) const { return with_prefix(prefix).size(); }

    bool contains(const std::string& line) const
    {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // Waits until at least `n` lines begin with `prefix`.
    bool wait_for(const std::string& prefix, std::size_t n = 1, double timeout_seconds = 30.0) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
            return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
                return line.starts_with(prefix);
            })) >= n;
        });
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
        audio_bytes = 0;
    }

    std::atomic<std::size_t> audio_bytes { 0 };

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Monotonic time that moves only when a test says so.
struct ManualTime {
    std::atomic<double> now_seconds { 100.0 };
    MonotonicClock clock()
    {
        return [this] { return now_seconds.load(); };
    }
};

// A key with characters that must be percent-encoded in the URL.
inline constexpr const char* TEST_API_KEY = "AIzaTest/Key+With=Signs";

// The client against the fake Live server on 127.0.0.1 over TLS, with the end-of-turn timers on a
// manual clock and reconnect waits recorded instead of slept.
class LiveClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensure_core_application();
        trust_test_ca();
        ASSERT_TRUE(server.start());
        ::setenv(GeminiLiveClient::ENDPOINT_OVERRIDE_VARIABLE, server.base_url().c_str(), 1);
        scheduler = std::make_shared<TimerScheduler>("test-turn-timer", time.clock());
    }

    void TearDown() override
    {
        if (client) {
            client->stop();
            client.reset();
        }
        // The key never reaches a status, an error or a diagnostic, in clear or percent-encoded.
        const std::string encoded = QUrl::toPercentEncoding(QString::fromUtf8(TEST_API_KEY)).toStdString();
        for (const auto& line : events.lines()) {
            EXPECT_EQ(line.find(TEST_API_KEY), std::string::npos) << line;
            EXPECT_EQ(line.find(encoded), std::string::npos) << line;
        }
        server.stop();
    }

    GeminiLiveClientOptions default_options() const
    {
        GeminiLiveClientOptions options;
        options.api_key = TEST_API_KEY;
        options.model = "gemini-test-live";
        options.system_prompt = "テスト用のプロンプト";
        options.character_preset = "gaming_friend";
        options.speech_level = 40;
        options.roast_intensity = 30;
        return options;
    }

    GeminiLiveClient& make_client(GeminiLiveClientOptions options)
    {
        GeminiLiveClientEnvironment environment;
        environment.clock = time.clock();
        environment.timer_scheduler = scheduler;
        environment.retry_wait = [this](double seconds, Event& stop_flag) {
            {
                std::lock_guard lock(delays_mutex);
                retry_delays.push_back(seconds);
            }
            events.add("wait|" + std::to_string(static_cast<int>(seconds)));
            // Later attempts are held back until the test lets them go (or stops the client).
            while (!stop_flag.is_set() && retry_delays_size() > allowed_retries.load()) {
                stop_flag.wait_for(0.01);
            }
        };
        client = std::make_unique<GeminiLiveClient>(std::move(options), events.callbacks(), std::move(environment));
        return *client;
    }

    GeminiLiveClient& make_client() { return make_client(default_options()); }

    // Starts the client and waits for the server's setupComplete to have reached it.
    GeminiLiveClient& connect(GeminiLiveClientOptions options)
    {
        auto& c = make_client(std::move(options));
        c.start();
        EXPECT_TRUE(events.wait_for("ready"));
        return c;
    }

    GeminiLiveClient& connect() { return connect(default_options()); }

    // Waits until the client has processed everything the server sent so far: the server sends a
    // harmless error message and the client reports it.
    void sync()
    {
        const std::string marker = "sync-" + std::to_string(++sync_count);
        ASSERT_TRUE(server.send_error("FAILED_PRECONDITION", marker));
        ASSERT_TRUE(events.wait_for("error|Gemini: " + marker));
    }

    // Moves the manual clock forward in steps of 0.1 s and lets due timers run after each step.
    void advance(double seconds)
    {
        const double start = time.now_seconds.load();
        const int steps = static_cast<int>(std::lround(seconds / 0.1));
        for (int i = 1; i <= steps; ++i) {
            time.now_seconds = start + i * 0.1 + 1e-9;
            scheduler->run_due();
        }
    }

    std::size_t retry_delays_size()
    {
        std::lock_guard lock(delays_mutex);
        return retry_delays.size();
    }

    std::vector<double> delays()
    {
        std::lock_guard lock(delays_mutex);
        return retry_delays;
    }

    FakeLiveServer server;
    ManualTime time;
    std::shared_ptr<TimerScheduler> scheduler;
    ClientEvents events;
    std::unique_ptr<GeminiLiveClient> client;
    std::mutex delays_mutex;
    std::vector<double> retry_delays;
    std::atomic<std::size_t> allowed_retries { 100 };
    int sync_count = 0;
};

} // namespace test
} // namespace brivane
