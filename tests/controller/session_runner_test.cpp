// The session runner on its own, with a stand-in stack and stand-in services: the order of its
// steps from start to stop, reports that keep their kind, a session started without a microphone,
// a session without an echo canceller, the settings file written while the services' threads can
// read the runner, and a stop that meets a device still waking up.

#include "controller/session_fakes.h"
#include "controller/session_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using test::wait_until;
using test::thread_asleep;

// The callbacks the runner binds for every client.
struct FakeClientCallbacks {
    std::function<void(const std::string& message, SessionState state)> on_status;
    std::function<void(const SessionError& error)> on_error;
    std::function<void()> on_session_ready;
    std::function<void(const std::string& pcm)> on_audio;
    std::function<void()> on_user_speech_started;
    std::function<void(const std::string& text)> on_user_transcript;
    std::function<void(const std::string& text, bool proactive)> on_assistant_transcript;
    std::function<void(const std::string& text)> on_assistant_transcript_delta;
    std::function<void(bool proactive)> on_response_started;
    std::function<void(const Json& usage)> on_response_done;
};

const char* kind_name(ReportKind kind)
{
    switch (kind) {
    case ReportKind::plain:
        return "plain";
    case ReportKind::refused:
        return "refused";
    case ReportKind::unreadable:
        return "unreadable";
    case ReportKind::stopped:
        return "stopped";
    }
    return "?";
}

struct FakeClient final : SessionClient {
    explicit FakeClient(std::shared_ptr<test::CallLog> log)
        : log(std::move(log))
    {
    }
    void start() override { log->add("client.start"); }
    void stop() override { log->add("client.stop"); }
    bool send_audio(std::string_view pcm) override
    {
        sent.emplace_back(pcm);
        return true;
    }
    std::shared_ptr<test::CallLog> log;
    std::vector<std::string> sent;
};

struct NoConversation final : ConversationEvents {
    void ai_audio(const std::string&) override { }
    void user_speech_started() override { }
    void user_transcript(const std::string&) override { }
    void assistant_transcript(const std::string&, bool) override { }
    void assistant_transcript_delta(const std::string&) override { }
    void response_started(bool) override { }
    void response_done(const Json&) override { }
};

// Records every step the runner takes through it in the services' shared call log.
class FakeStack final : public StackSession {
public:
    explicit FakeStack(std::shared_ptr<test::CallLog> log)
        : m_log(std::move(log))
    {
    }

    std::string key = "test-key";
    bool with_microphone = true;
    std::function<void(const std::string& pcm)> on_microphone_audio;
    std::function<void(const SessionError& error)> on_error_reported;
    SessionRunner* runner = nullptr;
    FakeClientCallbacks callbacks; // of the newest client

    std::vector<std::string> statuses()
    {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }
    bool has_status(const std::string& status)
    {
        const auto all = statuses();
        return std::find(all.begin(), all.end(), status) != all.end();
    }

    std::string api_key() const override { return key; }
    std::shared_ptr<SessionClient> make_client(const std::string& key_used, std::uint64_t session) override
    {
        m_log->add("make_client " + key_used);
        bind_session_callbacks(callbacks, *runner, session, m_conversation);
        return std::make_shared<FakeClient>(m_log);
    }
    ScreenCaptureOptions capture_options() const override { return {}; }
    double cost_usd() const override { return 0.0; }
    void microphone_audio(const std::string& pcm) override
    {
        if (on_microphone_audio) {
            on_microphone_audio(pcm);
        }
    }
    void screen_frame(const CaptureFrame&) override { }
    void report_log(const std::string&, const std::string&) override { }
    void report_status(const std::string& message, SessionState state, ReportKind kind) override
    {
        std::lock_guard lock(m_mutex);
        m_statuses.push_back(message + "|" + session_state_name(state) + "|" + kind_name(kind));
    }
    void report_input_level(double level) override { m_log->add("input_level " + std::to_string(level).substr(0, 3)); }
    void report_output_level(double) override { }
    void report_capture_target(CaptureTargetState) override { }
    ConversationEvents& conversation() override { return m_conversation; }
    bool uses_microphone() const override { return with_microphone; }
    void session_begins() override { m_log->add("session_begins"); }
    void session_closing() override { m_log->add("session_closing"); }
    void session_stopped() override { m_log->add("session_stopped"); }
    void session_ready() override { m_log->add("session_ready"); }
    void error_reported(const SessionError& error) override
    {
        if (on_error_reported) {
            on_error_reported(error);
        }
    }

private:
    std::shared_ptr<test::CallLog> m_log;
    NoConversation m_conversation;
    std::mutex m_mutex;
    std::vector<std::string> m_statuses;
};

const SessionTexts TEXTS {
    .key_missing_status = "API key missing",
    .stopping_status = "stopping",
    .stopped_status = "stopped",
    .session_thread = "test-session",
    .starting_log = "starting",
    .connecting_status = "connecting",
    .microphone_started_log = "microphone started",
    .microphone_failed_prefix = "microphone failed: ",
    .text_mode_log = "text mode",
    .ready_status = "live",
    .ready_log = "ready",
};

// A device that does not answer until the test lets it.
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;

    void block()
    {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    bool wait_reached()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [this] { return reached; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Whether `call` returns while the test still holds the device, within a generous deadline.
bool returns_while_held(const std::function<void()>& call, std::vector<std::thread>& threads)
{
    auto done = std::make_shared<std::promise<void>>();
    auto returned = done->get_future();
    threads.emplace_back([call, done] {
        call();
        done->set_value();
    });
    return returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

class SessionRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = std::filesystem::path(::testing::TempDir())
            / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(m_root);
        m_services.add_shared_factories(m_factories);
        m_settings.capture_enabled = true;
    }

    std::unique_ptr<SessionRunner> make(EchoCancellerAvailability echo_canceller = BUILT_ECHO_CANCELLER)
    {
        auto runner = std::make_unique<SessionRunner>(m_stack, TEXTS, m_root,
            SessionServiceFactories {
                m_factories.make_microphone, m_factories.make_audio_router, m_factories.make_screen_capture },
            24000, m_settings, echo_canceller);
        m_stack.runner = runner.get();
        return runner;
    }

    SettingsAdoption adopt()
    {
        return [this] {
            m_services.log->add("adopt");
            if (on_adopt) {
                on_adopt();
            }
        };
    }

    struct Factories {
        MicrophoneFactory make_microphone;
        AudioRouterFactory make_audio_router;
        ScreenCaptureFactory make_screen_capture;
    };

    std::filesystem::path m_root;
    test::FakeSessionServices m_services;
    FakeStack m_stack { m_services.log };
    Factories m_factories;
    SessionSettings m_settings;
    std::function<void()> on_adopt;
};

TEST_F(SessionRunnerTest, StepsRunInOrderFromStartToStop)
{
    auto runner = make();
    runner->start(m_settings, adopt());
    ASSERT_TRUE(runner->is_running());
    m_stack.callbacks.on_session_ready();
    runner->stop();
    EXPECT_FALSE(runner->is_running());
    ASSERT_TRUE(wait_until([&] { return !runner->is_stopping(); }));

    EXPECT_EQ(m_services.log->all(),
        (std::vector<std::string> {
            "adopt", "session_begins", "make_client test-key", "client.start", // start
            "router.start", "microphone.start", "capture.start", "session_ready", // ready
            "session_closing", "capture.stop", "microphone.stop", "client.stop", "router.stop", "input_level 0.0",
            "session_stopped" // stop
        }));
    EXPECT_EQ(m_stack.statuses(),
        (std::vector<std::string> { "connecting|connecting|plain", "live|connected|plain", "stopping|stopping|plain",
            "stopped|disconnected|stopped" }));
    EXPECT_EQ(runner->client(), nullptr);
    EXPECT_EQ(runner->audio().router(), nullptr);
    EXPECT_EQ(runner->capture(), nullptr);
}

// What a report means travels with it: a missing key refuses the start, a client's error keeps
// the kind the client gave it, and only errors of the running session reach the stack.
TEST_F(SessionRunnerTest, ReportsKeepTheirKind)
{
    std::vector<std::string> reported;
    m_stack.on_error_reported
        = [&reported](const SessionError& error) { reported.push_back(error.text + "|" + kind_name(error.kind)); };
    auto runner = make();
    m_stack.key.clear();
    runner->start(m_settings, adopt());
    EXPECT_FALSE(runner->is_running());
    m_stack.key = "test-key";
    runner->start(m_settings, adopt());
    const FakeClientCallbacks callbacks = m_stack.callbacks;
    callbacks.on_error({ ReportKind::refused, "no entry" });
    callbacks.on_error({ ReportKind::unreadable, "garbled" });
    callbacks.on_status("closed (1006)", SessionState::disconnected);
    runner->stop();
    callbacks.on_error({ ReportKind::refused, "too late" });
    ASSERT_TRUE(wait_until([&] { return !runner->is_stopping(); }));

    const std::vector<std::string> all = m_stack.statuses();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "API key missing|error|refused");
    EXPECT_EQ(std::vector<std::string>(all.end() - 5, all.end()),
        (std::vector<std::string> { "no entry|error|refused", "garbled|error|unreadable",
            "closed (1006)|disconnected|plain", "stopping|stopping|plain", "stopped|disconnected|stopped" }));
    EXPECT_EQ(reported, (std::vector<std::string> { "no entry|refused", "garbled|unreadable" }));
}

TEST_F(SessionRunnerTest, ASessionStartedWithoutAMicrophoneStaysWithoutOne)
{
    m_stack.with_microphone = false;
    auto runner = make();
    runner->start(m_settings, adopt());
    runner->set_microphone_enabled(true);
    // A reconnect with the switch on: the session keeps the input mode it started with.
    m_stack.callbacks.on_session_ready();
    m_stack.callbacks.on_session_ready();

    EXPECT_EQ(m_services.log->count("microphone.start"), 0);
    EXPECT_EQ(m_services.log->count("session_ready"), 2);
    runner->close();
}

// Without an echo canceller the session has none, with the switch on: the Monitor output feeds
// nothing and every microphone block is sent as it was captured. With one, the same block comes
// out changed (the canceller's constant lag starts it with silence), which shows the path it took.
TEST_F(SessionRunnerTest, WithoutAnEchoCancellerMicrophoneBlocksAreSentAsCaptured)
{
    // 40 ms of a 440 Hz tone at 24 kHz, PCM16.
    std::string block(960 * 2, '\0');
    for (std::size_t i = 0; i < 960; ++i) {
        const auto sample = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 24000.0));
        std::memcpy(block.data() + 2 * i, &sample, 2);
    }
    struct Case {
        EchoCancellerAvailability availability;
        bool sent_as_captured;
    };
    for (const Case c :
        { Case { EchoCancellerAvailability::missing, true }, Case { EchoCancellerAvailability::available, false } }) {
        SCOPED_TRACE(c.sent_as_captured ? "missing" : "available");
        std::vector<std::string> sent;
        m_stack.on_microphone_audio = [&sent](const std::string& pcm) { sent.push_back(pcm); };
        auto runner = make(c.availability);
        ASSERT_TRUE(m_settings.audio.echo_cancellation);
        runner->start(m_settings, adopt());
        m_stack.callbacks.on_session_ready();
        runner->set_echo_cancellation_enabled(true);

        EXPECT_EQ(static_cast<bool>(m_services.router()->last_outputs.monitor_heard_tap), !c.sent_as_captured);
        std::shared_ptr<test::FakeMicrophone> microphone;
        {
            std::lock_guard lock(m_services.mutex);
            microphone = m_services.microphones.back();
        }
        microphone->callbacks.on_audio(block);
        runner->close();

        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0] == block, c.sent_as_captured);
    }
}

// The settings file is written with no lock of the runner held: a service's thread reads the
// runner meanwhile.
TEST_F(SessionRunnerTest, TheSettingsFileIsWrittenWhileServiceThreadsReadTheRunner)
{
    std::unique_ptr<SessionRunner> runner;
    std::vector<std::thread> threads;
    std::vector<bool> read_while_saving;
    on_adopt = [&] { read_while_saving.push_back(returns_while_held([&] { (void)runner->settings(); }, threads)); };
    runner = make();
    runner->start(m_settings, adopt());
    runner->update_settings(m_settings, adopt());
    runner->close();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(read_while_saving, (std::vector<bool> { true, true }));
}

// A microphone that takes long to start (a headset waking up) holds the session-ready step on the
// client's thread. The player's stop returns while the device still has not answered, the
// window's setters answer meanwhile, the closing report follows the device's answer, and a start
// asked for during the stop begins only after it.
TEST_F(SessionRunnerTest, AStopDuringASlowDeviceStartNeverWaitsForTheDevice)
{
    Latch device;
    m_services.prepare_microphone = [&device](test::FakeMicrophone& microphone) {
        if (!microphone.on_start) {
            microphone.on_start = [&device] { device.block(); };
        }
    };
    auto runner = make();
    runner->start(m_settings, adopt());
    std::thread reader([callbacks = m_stack.callbacks] { callbacks.on_session_ready(); });
    ASSERT_TRUE(device.wait_reached());

    std::vector<std::thread> calls;
    const bool stop_returned = returns_while_held([&] { runner->stop(); }, calls);
    EXPECT_TRUE(stop_returned) << "the stop waited for the device";
    EXPECT_FALSE(runner->is_running());
    EXPECT_TRUE(runner->is_stopping());
    EXPECT_TRUE(returns_while_held(
        [&] {
            runner->set_microphone_enabled(false);
            runner->set_ai_audio_enabled(false);
            runner->set_output_volume(AudioOutput::monitor, 0.5);
            (void)runner->settings();
        },
        calls));
    runner->start(m_settings, adopt());
    EXPECT_FALSE(runner->is_running()) << "the start ran before the stop had ended";
    EXPECT_FALSE(m_stack.has_status("stopped|disconnected|stopped")) << "reported before the device answered";

    device.release();
    reader.join();
    for (auto& thread : calls) {
        thread.join();
    }
    ASSERT_TRUE(wait_until([&] { return runner->is_running() && !runner->is_stopping(); }));
    EXPECT_TRUE(m_stack.has_status("stopped|disconnected|stopped"));
    const auto log = m_services.log->all();
    const auto stopped = std::find(log.begin(), log.end(), "session_stopped");
    const auto second_start = std::find(
        std::next(std::find(log.begin(), log.end(), "make_client test-key")), log.end(), "make_client test-key");
    EXPECT_LT(std::distance(log.begin(), stopped), std::distance(log.begin(), second_start));
    EXPECT_EQ(m_services.log->count("session_stopped"), 1);
    runner->close();
}

// The window closes while a start waits behind a stop: the start never runs, so nothing is left
// running once the runner has closed.
TEST_F(SessionRunnerTest, AStartWaitingBehindAStopNeverRunsOnceTheRunnerCloses)
{
    Latch device;
    m_services.prepare_microphone
        = [&device](test::FakeMicrophone& microphone) { microphone.on_start = [&device] { device.block(); }; };
    auto runner = make();
    runner->start(m_settings, adopt());
    std::thread reader([callbacks = m_stack.callbacks] { callbacks.on_session_ready(); });
    ASSERT_TRUE(device.wait_reached());
    runner->stop();
    runner->start(m_settings, adopt());
    // The device answers once this thread sleeps in the close, waiting for the stop to end.
    std::thread answer([&device, closing = ::gettid()] {
        (void)wait_until([closing] { return thread_asleep(closing); });
        device.release();
    });
    runner->close();
    reader.join();
    answer.join();

    EXPECT_FALSE(runner->is_running());
    EXPECT_EQ(m_services.log->count("make_client test-key"), 1);
    EXPECT_EQ(m_services.log->count("session_stopped"), 1);
}

TEST(SessionThreadTest, RunsTasksInOrderOnItsNamedThreadAndFinishesThemBeforeItEnds)
{
    std::vector<std::string> ran;
    std::mutex mutex;
    {
        SessionThread thread("test-session");
        for (int i = 0; i < 5; ++i) {
            thread.post([&, i] {
                std::lock_guard lock(mutex);
                ran.push_back(std::to_string(i) + " " + test::current_thread_name());
            });
        }
    } // the destructor runs what is queued
    EXPECT_EQ(ran,
        (std::vector<std::string> {
            "0 test-session", "1 test-session", "2 test-session", "3 test-session", "4 test-session" }));
}

} // namespace
} // namespace brivane
