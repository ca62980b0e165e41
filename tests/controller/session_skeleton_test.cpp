// The session skeleton on its own, with stand-in services and a stand-in store: the order of its
// steps and hooks from start to stop, a session started without a microphone, a session without
// an echo canceller, and the settings file written while the lock is free for the services'
// threads.

#include "controller/session_fakes.h"
#include "controller/session_skeleton.h"
#include "gpt/app_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

// Settings store for the skeleton: load gives default settings, save hands the call to on_save if
// one is set, api_key returns key, and root returns directory, which SetUp points at a folder of
// its own for each test.
struct FakeStore {
    std::filesystem::path directory;
    std::function<void()> on_save;
    std::string key = "test-key";

    [[nodiscard]] AppSettings load() const { return {}; }
    // The settings are dropped; on_save is the only way a test sees that a save happened and what
    // the other threads can do during it.
    void save(const AppSettings& /*settings*/) const
    {
        if (on_save) {
            on_save();
        }
    }
    // A test clears key to make the start fail for a missing key, then sets it back.
    [[nodiscard]] std::string api_key() const { return key; }
    [[nodiscard]] const std::filesystem::path& root() const { return directory; }
};

// The callbacks the skeleton binds for every client.
struct FakeClientCallbacks {
    // bind_client_callbacks fills these in, and the test then calls them itself, in the client's
    // place.
    std::function<void(const std::string& message, SessionState state)> on_status;
    std::function<void(const SessionError& error)> on_error;
    std::function<void()> on_session_ready;
};

// Turns the kind into the last field of each recorded status; "?" covers any value outside the
// four named ones.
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

// Writes start and stop to the same call log as the services, so one list shows where the client
// comes in the order of steps.
struct FakeClient {
    std::shared_ptr<test::CallLog> log;
    void start() { log->add("client.start"); }
    void stop() { log->add("client.stop"); }
};

using Skeleton = SessionSkeleton<FakeStore, AppSettings, FakeClient>;

// Each text differs from the others, so every recorded status shows which field it came from, e.g.
// "live" is ready_status.
const SessionControllerTexts TEXTS {
    .key_missing_status = "API key missing",
    .stopped_status = "stopped",
    .budget_stop_thread = "test-budget",
    .starting_log = "starting",
    .connecting_status = "connecting",
    .microphone_started_log = "microphone started",
    .microphone_failed_prefix = "microphone failed: ",
    .text_mode_log = "text mode",
    .ready_status = "live",
    .ready_log = "ready",
};

class SessionSkeletonTest : public ::testing::Test {
protected:
    // The folder is named after the test and emptied first. The shared factories make the services
    // that write to m_services.log. Capture is switched on so that the ready step starts a screen
    // capture.
    void SetUp() override
    {
        m_store.directory = std::filesystem::path(::testing::TempDir())
            / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(m_store.directory);
        m_services.add_shared_factories(m_factories);
        m_settings.capture.enabled = true;
    }

    // Each hook adds its name to the services' call log. adjust runs after these defaults, so a
    // test can replace one or add one, such as error_reported or microphone_audio.
    std::unique_ptr<Skeleton> make(std::function<void(Skeleton::Hooks&)> adjust = {},
        EchoCancellerAvailability echo_canceller = BUILT_ECHO_CANCELLER)
    {
        const auto log = m_services.log;
        Skeleton::Hooks hooks;
        // Logging the key shows that the client gets the key from the store's api_key, as in
        // "make_client test-key".
        hooks.make_client = [log](const std::string& key, const AppSettings&, std::uint64_t) {
            log->add("make_client " + key);
            return std::make_shared<FakeClient>(FakeClient { log });
        };
        hooks.capture_options = [](const AppSettings&) { return ScreenCaptureOptions {}; };
        hooks.cost_usd = [] { return 0.0; };
        hooks.settings_taken = [log](const AppSettings&) { log->add("settings_taken"); };
        hooks.session_begins = [log](const AppSettings&) { log->add("session_begins"); };
        hooks.session_closing = [log] { log->add("session_closing"); };
        hooks.session_stopped = [log] { log->add("session_stopped"); };
        hooks.session_ready = [log] { log->add("session_ready"); };
        // std::to_string gives six decimals, so the first three characters stay, e.g. 0.0 becomes
        // "0.000000" and then "0.0".
        hooks.input_level = [log](double level) { log->add("input_level " + std::to_string(level).substr(0, 3)); };
        if (adjust) {
            adjust(hooks);
        }
        SessionReports reports;
        // Reports can come from other threads, so the mutex guards the list. Each entry is
        // message|state|kind, e.g. "live|connected|plain".
        reports.on_status = [this](const std::string& message, SessionState state, ReportKind kind) {
            std::lock_guard lock(m_status_mutex);
            m_statuses.push_back(message + "|" + session_state_name(state) + "|" + kind_name(kind));
        };
        return std::make_unique<Skeleton>(m_store, TEXTS,
            SessionServiceFactories {
                m_factories.make_microphone, m_factories.make_audio_router, m_factories.make_screen_capture },
            24000, std::move(reports), std::move(hooks), echo_canceller);
    }

    // Returns a copy taken under the lock, so the caller reads a fixed list while reports may
    // still be added.
    std::vector<std::string> statuses()
    {
        std::lock_guard lock(m_status_mutex);
        return m_statuses;
    }

    // The three service factories the skeleton takes; add_shared_factories fills them in SetUp,
    // and make passes them to each new skeleton.
    struct Factories {
        MicrophoneFactory make_microphone;
        AudioRouterFactory make_audio_router;
        ScreenCaptureFactory make_screen_capture;
    };

    FakeStore m_store;
    test::FakeSessionServices m_services;
    Factories m_factories;
    AppSettings m_settings;
    std::mutex m_status_mutex;
    std::vector<std::string> m_statuses;
};

TEST_F(SessionSkeletonTest, StepsAndHooksRunInOrderFromStartToStop)
{
    // Only session_ready starts the router, the microphone and the capture; start alone makes and
    // starts the client. The stop closes the capture, the microphone, the client and then the
    // router, sets the level back to zero, and runs session_stopped last.
    auto skeleton = make();
    skeleton->start(m_settings);
    ASSERT_TRUE(skeleton->is_running());
    // The ready step takes the session's number; the current number makes it count for the running
    // session.
    skeleton->session_ready(skeleton->core().session_number());
    skeleton->stop();

    EXPECT_EQ(m_services.log->all(),
        (std::vector<std::string> {
            "settings_taken", "session_begins", "make_client test-key", "client.start", // start
            "router.start", "microphone.start", "capture.start", "session_ready", // ready
            "session_closing", "capture.stop", "microphone.stop", "client.stop", "router.stop", "input_level 0.0",
            "session_stopped" // stop
        }));
    EXPECT_EQ(statuses(),
        (std::vector<std::string> {
            "connecting|connecting|plain", "live|connected|plain", "stopped|disconnected|stopped" }));
    EXPECT_FALSE(skeleton->is_running());
    // After the stop, the client, router and capture are all let go.
    EXPECT_EQ(skeleton->client(), nullptr);
    EXPECT_EQ(skeleton->router(), nullptr);
    EXPECT_EQ(skeleton->capture(), nullptr);
}

// What a report means travels with it: a missing key refuses the start, a client's error keeps
// the kind the client gave it, and only errors of the running session reach the hook.
TEST_F(SessionSkeletonTest, ReportsKeepTheirKind)
{
    std::vector<std::string> reported;
    auto skeleton = make([&reported](Skeleton::Hooks& hooks) {
        hooks.error_reported
            = [&reported](const SessionError& error) { reported.push_back(error.text + "|" + kind_name(error.kind)); };
    });
    // With an empty key the start fails with a refused report and no session runs. The second
    // start with the key does begin one.
    m_store.key.clear();
    skeleton->start(m_settings);
    EXPECT_FALSE(skeleton->is_running());
    m_store.key = "test-key";
    skeleton->start(m_settings);
    const std::uint64_t session = skeleton->core().session_number();
    FakeClientCallbacks callbacks;
    // The callbacks carry this session's number. After the stop, that number is no longer current,
    // so "too late" reaches neither the statuses nor the hook.
    skeleton->bind_client_callbacks(callbacks, session);
    callbacks.on_error({ ReportKind::refused, "no entry" });
    callbacks.on_error({ ReportKind::unreadable, "garbled" });
    callbacks.on_status("closed (1006)", SessionState::disconnected);
    skeleton->stop();
    callbacks.on_error({ ReportKind::refused, "too late" });

    const std::vector<std::string> all = statuses();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "API key missing|error|refused");
    // Only the last four entries are checked; the second start's "connecting" entry comes before
    // them.
    EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
        (std::vector<std::string> { "no entry|error|refused", "garbled|error|unreadable",
            "closed (1006)|disconnected|plain", "stopped|disconnected|stopped" }));
    EXPECT_EQ(reported, (std::vector<std::string> { "no entry|refused", "garbled|unreadable" }));
}

TEST_F(SessionSkeletonTest, ASessionStartedWithoutAMicrophoneStaysWithoutOne)
{
    auto skeleton = make([](Skeleton::Hooks& hooks) {
        // The hook reads the switch from the settings given to start, which turn it off.
        hooks.uses_microphone = [](const AppSettings& settings) { return settings.audio.microphone_enabled; };
    });
    m_settings.audio.microphone_enabled = false;
    skeleton->start(m_settings);
    // Turning the switch on during the session does not start a microphone, even through two more
    // ready steps.
    skeleton->set_microphone_enabled(true);
    // A reconnect with the switch on: the session keeps the input mode it started with.
    skeleton->session_ready(skeleton->core().session_number());
    skeleton->session_ready(skeleton->core().session_number());

    EXPECT_EQ(m_services.log->count("microphone.start"), 0);
    EXPECT_EQ(m_services.log->count("session_ready"), 2);
    skeleton->stop();
}

// Without an echo canceller the session has none, with the switch on: the Monitor output feeds
// nothing and every microphone block is sent as it was captured. With one, the same block comes
// out changed (the canceller's constant lag starts it with silence), which shows the path it took.
TEST_F(SessionSkeletonTest, WithoutAnEchoCancellerMicrophoneBlocksAreSentAsCaptured)
{
    // 40 ms of a 440 Hz tone at 24 kHz, PCM16.
    std::string block(960 * 2, '\0');
    // 960 samples at 24000 per second make 40 ms. Each one is copied as two bytes in the host's
    // byte order, with a peak of 8000.
    for (std::size_t i = 0; i < 960; ++i) {
        const auto sample = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 24000.0));
        std::memcpy(block.data() + 2 * i, &sample, 2);
    }
    struct Case {
        EchoCancellerAvailability availability;
        bool sent_as_captured;
    };
    // Each case builds a fresh skeleton that writes to its own sent list.
    for (const Case c :
        { Case { EchoCancellerAvailability::missing, true }, Case { EchoCancellerAvailability::available, false } }) {
        SCOPED_TRACE(c.sent_as_captured ? "missing" : "available");
        std::vector<std::string> sent;
        auto skeleton = make(
            [&sent](Skeleton::Hooks& hooks) {
                hooks.microphone_audio = [&sent](const std::string& pcm) { sent.push_back(pcm); };
            },
            c.availability);
        // The default settings have echo cancellation on, so the two cases differ only in whether
        // a canceller is there.
        ASSERT_TRUE(m_settings.audio.echo_cancellation);
        skeleton->start(m_settings);
        skeleton->session_ready(skeleton->core().session_number());
        skeleton->set_echo_cancellation_enabled(true);

        // A Monitor tap is set on the router only when a canceller exists.
        EXPECT_EQ(static_cast<bool>(m_services.router()->last_outputs.monitor_heard_tap), !c.sent_as_captured);
        std::shared_ptr<test::FakeMicrophone> microphone;
        {
            // The microphones list is read under the services' mutex, as other threads can add to
            // it.
            std::lock_guard lock(m_services.mutex);
            microphone = m_services.microphones.back();
        }
        // The block goes straight into the microphone's audio callback, as if captured, and the
        // hook records what is sent.
        microphone->callbacks.on_audio(block);
        skeleton->stop();

        ASSERT_EQ(sent.size(), 1U);
        // Bytes that are unchanged prove the block skipped the canceller; in the other case the
        // canceller's lag changes them.
        EXPECT_EQ(sent[0] == block, c.sent_as_captured);
    }
}

TEST_F(SessionSkeletonTest, TheSettingsFileIsWrittenWhileServiceThreadsCanTakeTheLock)
{
    std::unique_ptr<Skeleton> skeleton;
    std::vector<bool> lock_free_while_saving;
    // The try_lock runs on another thread because the lock is recursive: on the saving thread it
    // would succeed even if held.
    m_store.on_save = [&] {
        // Another thread, as the recursive lock would let this one in anyway.
        std::thread service_thread([&] {
            const bool free = skeleton->lock().try_lock();
            if (free) {
                skeleton->lock().unlock();
            }
            lock_free_while_saving.push_back(free);
        });
        service_thread.join();
    };
    skeleton = make();
    skeleton->start(m_settings);
    skeleton->update_settings(m_settings);
    skeleton->stop();

    // The start, update_settings and stop together save twice, and the lock was free during both
    // saves.
    EXPECT_EQ(lock_free_while_saving, (std::vector<bool> { true, true }));
}

} // namespace
} // namespace brivane
