// The Gemini session controller with stand-in services on a clock moved by hand: start refusals,
// session ready and its re-checks, the quiet-time rule for held screen frames, companion checks,
// typed messages, the cost estimate, the budget stop and the stop after fatal connection errors.

#include "gemini/gemini_app_controller.h"

#include "common/timer_scheduler.h"
#include "controller/session_fakes.h"
#include "session/budget_tracker.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QString>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

using test::CallLog;
using test::current_thread_name;
using test::FakeCapture;
using test::FakeMicrophone;
using test::FakeRouter;

struct Observation {
    std::string jpeg;
    std::string memory_context;
    bool periodic = false;
};

struct FakeClient final : SessionGeminiClient {
    FakeClient(std::shared_ptr<CallLog> log, GeminiLiveClientOptions options, GeminiLiveCallbacks callbacks)
        : log(std::move(log))
        , options(std::move(options))
        , callbacks(std::move(callbacks))
    {
    }
    void start() override { log->add("client.start"); }
    void stop() override
    {
        std::lock_guard lock(mutex);
        stop_thread_names.push_back(current_thread_name());
        log->add("client.stop");
    }
    bool is_connected() const override { return connected; }
    bool is_response_active() const override { return response_active; }
    bool send_audio(std::string_view pcm) override
    {
        std::lock_guard lock(mutex);
        audio.emplace_back(pcm);
        return accept_audio;
    }
    bool send_text(std::string_view text) override
    {
        std::lock_guard lock(mutex);
        texts.emplace_back(text);
        return accept_text;
    }
    bool send_screen_observation(std::string_view jpeg, std::string_view memory_context, bool periodic) override
    {
        std::lock_guard lock(mutex);
        attempts.push_back({ std::string(jpeg), std::string(memory_context), periodic });
        if (!accept_observation) {
            return false;
        }
        observations.push_back(attempts.back());
        return true;
    }
    std::vector<Observation> sent()
    {
        std::lock_guard lock(mutex);
        return observations;
    }

    std::shared_ptr<CallLog> log;
    GeminiLiveClientOptions options;
    GeminiLiveCallbacks callbacks;
    std::atomic<bool> connected = true;
    std::atomic<bool> response_active = false;
    std::atomic<bool> accept_audio = true;
    std::atomic<bool> accept_text = true;
    std::atomic<bool> accept_observation = true;
    std::mutex mutex;
    std::vector<std::string> audio;
    std::vector<std::string> texts;
    std::vector<Observation> attempts;
    std::vector<Observation> observations;
    std::vector<std::string> stop_thread_names;
};

struct FakeServices : test::FakeSessionServices {
    std::vector<std::shared_ptr<FakeClient>> clients;

    GeminiAppControllerServices factories()
    {
        GeminiAppControllerServices services;
        services.make_client = [this](const GeminiLiveClientOptions& options, GeminiLiveCallbacks callbacks) {
            auto client = std::make_shared<FakeClient>(log, options, std::move(callbacks));
            std::lock_guard lock(mutex);
            clients.push_back(client);
            return client;
        };
        add_shared_factories(services);
        return services;
    }
    std::shared_ptr<FakeClient> client() { return newest(mutex, clients); }
};

// Everything the controller says through its signals.
struct Recorded {
    std::mutex mutex;
    Pairs statuses;
    Pairs logs; // message without the time, level
    Pairs transcripts;
    std::vector<double> levels;
    std::vector<QVariantMap> stats;
    std::vector<QMetaObject::Connection> connections;

    Recorded() = default;
    Recorded(const Recorded&) = delete;
    Recorded& operator=(const Recorded&) = delete;
    // A record may end before the controller it listens to.
    ~Recorded()
    {
        for (const auto& connection : connections) {
            QObject::disconnect(connection);
        }
    }

    void connect_to(GeminiAppController& controller)
    {
        connections.push_back(QObject::connect(
            &controller, &GeminiAppController::status_changed, [this](const QString& m, SessionState s, ReportKind) {
                std::lock_guard lock(mutex);
                statuses.emplace_back(m.toStdString(), session_state_name(s));
            }));
        connections.push_back(QObject::connect(
            &controller, &GeminiAppController::log_emitted, [this](const QString& line, const QString& level) {
                std::lock_guard lock(mutex);
                logs.emplace_back(line.mid(10).toStdString(), level.toStdString()); // after "HH:MM:SS  "
            }));
        connections.push_back(QObject::connect(
            &controller, &GeminiAppController::transcript_changed, [this](TranscriptRole r, const QString& t) {
                std::lock_guard lock(mutex);
                transcripts.emplace_back(r == TranscriptRole::user ? "user" : "assistant", t.toStdString());
            }));
        connections.push_back(
            QObject::connect(&controller, &GeminiAppController::input_level_changed, [this](double level) {
                std::lock_guard lock(mutex);
                levels.push_back(level);
            }));
        connections.push_back(
            QObject::connect(&controller, &GeminiAppController::stats_changed, [this](const QVariantMap& map) {
                std::lock_guard lock(mutex);
                stats.push_back(map);
            }));
    }
    Pairs status_list()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
    int log_count(const std::string& message, const std::string& level = "")
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(logs.begin(), logs.end(),
            [&](const auto& entry) { return entry.first == message && (level.empty() || entry.second == level); }));
    }
    int status_count(const std::string& message, const std::string& state)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(statuses.begin(), statuses.end(), std::make_pair(message, state)));
    }
    std::size_t emitted()
    {
        std::lock_guard lock(mutex);
        return statuses.size() + logs.size() + transcripts.size() + levels.size() + stats.size();
    }
};

using test::wait_until;

CaptureFrame frame_of(const std::string& bytes, double score, std::string event = "screen_change", bool initial = false)
{
    CaptureFrame frame;
    frame.jpeg_bytes.assign(bytes.begin(), bytes.end());
    frame.diff_score = score;
    frame.importance = static_cast<int>(std::min(100.0, score * 360.0));
    frame.event = std::move(event);
    frame.summary = frame.importance >= 78 ? "ゲーム画面に大きな変化がありました" : "ゲーム画面に変化がありました";
    frame.is_initial = initial;
    return frame;
}

// A change large enough to be worth a comment (importance 100, critical for the gate).
CaptureFrame major_frame(const std::string& bytes)
{
    return frame_of(bytes, 0.4, "major_screen_change");
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class GeminiAppControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = std::filesystem::temp_directory_path()
            / ("brivane-gemini-controller-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        m_store = std::make_unique<GeminiConfigStore>(m_root);
        m_timers = std::make_shared<TimerScheduler>("test-timers", [this] { return m_now.load(); });
    }
    void TearDown() override
    {
        m_controller.reset();
        m_timers->shutdown();
        std::filesystem::remove_all(m_root);
    }

    GeminiAppController& make_controller()
    {
        m_controller = std::make_unique<GeminiAppController>(*m_store, m_services.factories(),
            GeminiAppControllerEnvironment { [this] { return m_now.load(); }, m_timers });
        m_recorded.connect_to(*m_controller);
        return *m_controller;
    }

    // Moves the clock and runs every timer that became due.
    void advance(double seconds)
    {
        m_now = m_now.load() + seconds;
        m_timers->run_due();
    }

    // A session whose remote side is ready.
    std::shared_ptr<FakeClient> go_live(const GeminiSettings& settings)
    {
        m_controller->start(settings);
        auto client = m_services.client();
        client->callbacks.on_session_ready();
        return client;
    }

    // Budget off, a quick gate: one second between remarks, a check every five seconds.
    static GeminiSettings quick_settings()
    {
        GeminiSettings settings;
        settings.budget.enabled = false;
        settings.ai.minimum_speech_interval = 1.0;
        settings.ai.comment_frequency = 5.0;
        settings.ai.max_proactive_per_minute = 60;
        return settings;
    }

    QVariantMap stats() { return m_controller->stats_snapshot(); }

    ScopedEnv m_key { "GEMINI_API_KEY", "AIzaTestControllerKey" };
    std::atomic<double> m_now = 1000.0;
    std::filesystem::path m_root;
    std::unique_ptr<GeminiConfigStore> m_store;
    std::shared_ptr<TimerScheduler> m_timers;
    FakeServices m_services;
    Recorded m_recorded;
    std::unique_ptr<GeminiAppController> m_controller;
};

// ---------------------------------------------------------------------------------------------
// Start and stop

TEST_F(GeminiAppControllerTest, StartRefusalsLeaveNothingRunning)
{
    {
        ScopedEnv no_key("GEMINI_API_KEY", nullptr);
        auto& controller = make_controller();
        controller.start(quick_settings());
        EXPECT_FALSE(controller.is_running());
        EXPECT_EQ(m_recorded.status_list(), (Pairs { { "Gemini APIキーがありません", "error" } }));
        EXPECT_EQ(m_recorded.log_count("GEMINI_API_KEY が設定されていません。", "error"), 1);
    }
    {
        // The settings file cannot be replaced: a folder stands where it should be.
        std::filesystem::create_directories(m_store->config_path());
        Recorded recorded;
        recorded.connect_to(*m_controller);
        m_controller->start(quick_settings());
        EXPECT_FALSE(m_controller->is_running());
        EXPECT_EQ(recorded.status_list(), (Pairs { { "設定を保存できません", "error" } }));
        EXPECT_EQ(recorded.logs.size(), 1u);
        EXPECT_TRUE(recorded.logs[0].first.starts_with("Gemini設定を保存できません: ")) << recorded.logs[0].first;
        // A settings change that cannot be saved keeps the previous settings.
        GeminiSettings changed = quick_settings();
        changed.ai.voice = "Charon";
        m_controller->update_settings(changed);
        EXPECT_EQ(recorded.status_count("設定を保存できません", "error"), 2);
        EXPECT_NE(m_controller->settings().ai.voice, "Charon");
        std::filesystem::remove_all(m_store->config_path());
        m_controller->update_settings(changed);
        EXPECT_EQ(m_controller->settings().ai.voice, "Charon");
        EXPECT_EQ(m_store->load().ai.voice, "Charon");
    }
    {
        // A daily budget already spent by an earlier session.
        GeminiSettings settings = quick_settings();
        settings.budget = { true, "day", 1, 0.5 };
        BudgetTracker earlier(m_store->root());
        earlier.begin(settings.budget);
        earlier.finish(0.6);

        Recorded recorded;
        recorded.connect_to(*m_controller);
        m_controller->start(settings);
        EXPECT_FALSE(m_controller->is_running());
        EXPECT_EQ(recorded.status_list(), (Pairs { { "料金の上限に達しています", "budget" } }));
        EXPECT_EQ(recorded.log_count("Geminiの料金上限に達しているため、配信を開始しません。", "warning"), 1);
        BudgetTracker ledger(m_store->root());
        EXPECT_NEAR(ledger.snapshot(settings.budget).used_usd, 0.6, 1e-9);
    }
    EXPECT_TRUE(m_services.clients.empty());
    EXPECT_TRUE(m_services.routers.empty());
}

TEST_F(GeminiAppControllerTest, SessionComesUpWithTheSettingsAndStopsInOrderOnce)
{
    auto& controller = make_controller();
    GeminiSettings settings = quick_settings();
    settings.ai.model = "gemini-test-live";
    settings.ai.voice = "Puck";
    settings.ai.character_preset = "calm_coach";
    settings.ai.speech_level = 12;
    settings.ai.roast_intensity = 90;
    settings.ai.response_length_level = 100;
    settings.ai.max_output_tokens = 768;
    settings.ai.thinking_level = "high";
    settings.ai.system_prompt = "短く話す";
    settings.audio.microphone_device = "7";
    settings.audio.monitor_output_device = "3";
    settings.audio.obs_output_device = "4";
    settings.audio.obs_output_enabled = true;
    settings.audio.obs_volume = 0.4;
    settings.audio.ai_audio_enabled = false;
    settings.capture.monitor_index = 1;
    settings.capture.interval_seconds = 0.5;
    settings.ai.comment_frequency = 12.0;
    controller.start(settings);

    ASSERT_TRUE(controller.is_running());
    EXPECT_EQ(m_store->load(), settings);
    const auto client = m_services.client();
    const GeminiLiveClientOptions& options = client->options;
    EXPECT_EQ(options.api_key, "AIzaTestControllerKey");
    EXPECT_EQ(options.model, "gemini-test-live");
    EXPECT_EQ(options.voice, "Puck");
    EXPECT_EQ(options.character_preset, "calm_coach");
    EXPECT_EQ(options.system_prompt, "短く話す");
    EXPECT_EQ(options.speech_level, 12);
    EXPECT_EQ(options.roast_intensity, 90);
    EXPECT_EQ(options.response_length_level, 100);
    EXPECT_EQ(options.thinking_level, "high");
    EXPECT_EQ(options.max_output_tokens, 768);
    EXPECT_TRUE(options.microphone_enabled);
    EXPECT_EQ(m_recorded.status_list(), (Pairs { { "Geminiへ接続中…", "connecting" } }));
    controller.start(settings); // a second start while running does nothing
    EXPECT_EQ(m_services.clients.size(), 1u);

    client->callbacks.on_session_ready();
    EXPECT_EQ(m_services.log->all(),
        (std::vector<std::string> { "client.start", "router.start", "microphone.start", "capture.start" }));
    const auto router = m_services.router();
    EXPECT_EQ(router->last_outputs.monitor_device, "3");
    EXPECT_EQ(router->last_outputs.obs_device, "4");
    EXPECT_TRUE(router->last_outputs.obs_enabled);
    EXPECT_DOUBLE_EQ(router->last_outputs.obs_volume, 0.4);
    EXPECT_FALSE(router->enabled);
    EXPECT_EQ(m_services.microphones.at(0)->device_id, "7");
    const auto& capture_options = m_services.capture()->options;
    EXPECT_EQ(capture_options.monitor_index, 1);
    EXPECT_DOUBLE_EQ(capture_options.interval_seconds, 0.5);
    EXPECT_EQ(capture_options.periodic_interval_seconds, std::optional<double>(12.0));
    EXPECT_EQ(m_recorded.status_count("Gemini Live", "connected"), 1);
    EXPECT_EQ(m_recorded.log_count("Gemini microphone started", "info"), 1);
    EXPECT_EQ(m_recorded.log_count("Gemini session ready", "info"), 1);

    controller.set_output_volume(AudioOutput::obs, 0.25);
    controller.set_microphone_enabled(false);
    EXPECT_FALSE(m_services.microphones.at(0)->enabled);
    EXPECT_FALSE(controller.settings().audio.microphone_enabled);
    EXPECT_TRUE(m_store->load().audio.microphone_enabled); // the setters do not save

    m_services.log->calls.clear();
    EXPECT_TRUE(test::stop_and_wait(controller));
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(m_services.log->all(),
        (std::vector<std::string> { "capture.stop", "microphone.stop", "client.stop", "router.stop" }));
    EXPECT_EQ(m_recorded.status_list().back(),
        std::make_pair(std::string("Geminiを終了しました"), std::string("disconnected")));
    EXPECT_EQ(m_recorded.levels.back(), 0.0);
    EXPECT_EQ(m_recorded.log_count("Gemini session stopped", "info"), 1);

    // A stop after a stop says nothing.
    const std::size_t emitted = m_recorded.emitted();
    EXPECT_TRUE(test::stop_and_wait(controller));
    EXPECT_EQ(m_recorded.emitted(), emitted);
    EXPECT_EQ(m_services.log->count("client.stop"), 1);
}

TEST_F(GeminiAppControllerTest, StopWhileIdleEmitsNothing)
{
    auto& controller = make_controller();
    EXPECT_TRUE(test::stop_and_wait(controller));
    EXPECT_TRUE(test::stop_and_wait(controller));
    EXPECT_EQ(m_recorded.emitted(), 0u);
}

TEST_F(GeminiAppControllerTest, MicrophoneIsOptional)
{
    struct Case {
        const char* name;
        bool microphone_enabled;
        std::string start_error;
        std::size_t microphones_made;
        const char* log_line;
        const char* level;
    };
    const Case cases[] = {
        { "text input mode", false, "", 0, "Gemini microphone disabled; text input mode", "info" },
        { "microphone fails", true, "device unavailable", 1, "Geminiマイクを開始できません: device unavailable",
            "error" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_services.microphone_start_error = c.start_error;
        m_services.microphones.clear();
        Recorded recorded;
        auto& controller = make_controller();
        recorded.connect_to(controller);
        GeminiSettings settings = quick_settings();
        settings.audio.microphone_enabled = c.microphone_enabled;
        const auto client = go_live(settings);

        EXPECT_EQ(client->options.microphone_enabled, c.microphone_enabled);
        EXPECT_EQ(m_services.microphone_count(), c.microphones_made);
        EXPECT_EQ(recorded.log_count(c.log_line, c.level), 1);
        // The session goes on, and typed messages still reach the model.
        EXPECT_TRUE(controller.is_running());
        EXPECT_EQ(recorded.status_count("Gemini Live", "connected"), 1);
        controller.send_text_message("  聞こえる？ ");
        EXPECT_EQ(client->texts, std::vector<std::string> { "聞こえる？" });
        EXPECT_EQ(recorded.transcripts, (Pairs { { "user", "（文字）聞こえる？" } }));
        EXPECT_TRUE(test::stop_and_wait(controller));
    }
}

TEST_F(GeminiAppControllerTest, StopDuringSessionReadyLeavesNoStrayService)
{
    auto& controller = make_controller();
    // The stop lands while the router opens its outputs for the ready session.
    m_services.prepare_router = [this](FakeRouter& router) { router.on_start = [this] { m_controller->stop(); }; };
    go_live(quick_settings());
    ASSERT_TRUE(wait_until([&] { return !controller.is_stopping(); }));

    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(m_services.microphone_count(), 0u);
    EXPECT_EQ(m_services.captures.size(), 0u);
    EXPECT_EQ(m_services.log->count("router.stop"), 2); // by the stop, and again by the ready step
    EXPECT_EQ(m_recorded.status_count("Gemini Live", "connected"), 0);
}

TEST_F(GeminiAppControllerTest, ReconnectReopensAudioKeepsTheWorkerAndRetriesTheHeldFrame)
{
    make_controller();
    const auto client = go_live(quick_settings());
    const auto capture = m_services.capture();
    // The connection drops: the frame that arrives meanwhile waits.
    client->connected = false;
    capture->callbacks.on_frame(major_frame("held"));
    advance(1.0);
    EXPECT_TRUE(client->sent().empty());

    client->connected = true;
    m_services.log->calls.clear();
    client->callbacks.on_session_ready();
    EXPECT_EQ(
        m_services.log->all(), (std::vector<std::string> { "router.start", "microphone.stop", "microphone.start" }));
    EXPECT_EQ(m_services.routers.size(), 1u);
    EXPECT_EQ(m_services.microphone_count(), 2u);
    EXPECT_EQ(m_services.captures.size(), 1u);
    ASSERT_EQ(client->sent().size(), 1u);
    EXPECT_EQ(client->sent()[0].jpeg, "held");
}

TEST_F(GeminiAppControllerTest, TheMicrophoneSwitchKeepsWorkingAcrossReconnectsAndTextModeStays)
{
    auto& controller = make_controller();
    const auto client = go_live(quick_settings());
    // Switched off, then the connection is renewed: the new microphone is opened, switched off.
    controller.set_microphone_enabled(false);
    client->callbacks.on_session_ready();
    ASSERT_EQ(m_services.microphone_count(), 2u);
    const auto renewed = m_services.microphones.at(1);
    EXPECT_TRUE(renewed->running);
    EXPECT_FALSE(renewed->enabled);
    controller.set_microphone_enabled(true);
    EXPECT_TRUE(renewed->enabled);
    EXPECT_TRUE(test::stop_and_wait(controller));

    // A session started in text input mode gets no microphone at a reconnect, whatever the switch.
    GeminiSettings text_mode = quick_settings();
    text_mode.audio.microphone_enabled = false;
    const auto typed = go_live(text_mode);
    controller.set_microphone_enabled(true);
    typed->callbacks.on_session_ready();
    EXPECT_EQ(m_services.microphone_count(), 2u);
    EXPECT_EQ(m_recorded.log_count("Gemini microphone disabled; text input mode", "info"), 2);
}

// ---------------------------------------------------------------------------------------------
// Screen observations

TEST_F(GeminiAppControllerTest, FirstFrameGoesOutAtOnceAsACompanionCheck)
{
    make_controller();
    const auto client = go_live(quick_settings());
    m_services.capture()->callbacks.on_frame(frame_of("first", 0.0, "screen_change", true));

    ASSERT_EQ(client->sent().size(), 1u);
    EXPECT_EQ(client->sent()[0].jpeg, "first");
    EXPECT_TRUE(client->sent()[0].periodic);
    EXPECT_EQ(m_recorded.log_count("Gemini screenshot sent \u00b7 diff 0.00", "info"), 1);
    EXPECT_EQ(m_recorded.log_count("Gemini proactive comment triggered (periodic companion check)", "info"), 1);
    EXPECT_EQ(stats().value("images_sent").toLongLong(), 1);
}

TEST_F(GeminiAppControllerTest, FrameWaitsForTheVoiceToGoQuietAndOnlyTheNewestGoesOut)
{
    make_controller();
    const auto client = go_live(quick_settings());
    const auto router = m_services.router();
    const auto capture = m_services.capture();

    client->callbacks.on_audio(std::string(4800, '\0')); // last voice chunk at 1000.0
    advance(0.1);
    capture->callbacks.on_frame(major_frame("A"));
    for (const char* name : { "B", "C", "D" }) {
        advance(0.05);
        capture->callbacks.on_frame(major_frame(name));
    }
    advance(0.05); // 1000.3: the turn ends; quiet from 1000.3 + 0.8 = 1001.1 on
    client->callbacks.on_response_done(Json::object());
    EXPECT_EQ(m_services.log->count("router.finish_response"), 1);

    advance(0.51); // the fresh look asks for a snapshot; still too early to send
    EXPECT_EQ(m_services.log->count("capture.request_snapshot"), 1);
    advance(0.28); // 1001.09
    EXPECT_TRUE(client->attempts.empty());

    // Quiet by the clock, but the router still plays the tail of the voice.
    router->playing = true;
    advance(0.02);
    advance(0.3);
    EXPECT_TRUE(client->attempts.empty());
    router->playing = false;
    advance(0.11);
    ASSERT_EQ(client->sent().size(), 1u);
    EXPECT_EQ(client->sent()[0].jpeg, "D");
    EXPECT_FALSE(client->sent()[0].periodic);
    EXPECT_EQ(m_recorded.log_count("Gemini proactive comment triggered (screen event)", "info"), 1);
    advance(2.0);
    EXPECT_EQ(client->attempts.size(), 1u); // the replaced frames are gone
}

TEST_F(GeminiAppControllerTest, FrameWaitsWhileAReplyIsRequested)
{
    make_controller();
    const auto client = go_live(quick_settings());
    client->response_active = true;
    m_services.capture()->callbacks.on_frame(major_frame("waiting"));
    advance(1.0);
    EXPECT_TRUE(client->attempts.empty());
    client->response_active = false;
    advance(0.11);
    ASSERT_EQ(client->sent().size(), 1u);
}

TEST_F(GeminiAppControllerTest, FreshLookAfterAReplyGoesOutAsACompanionCheck)
{
    make_controller();
    const auto client = go_live(quick_settings());
    const auto capture = m_services.capture();
    capture->callbacks.on_frame(frame_of("first", 0.0, "screen_change", true));
    advance(6.0);
    client->callbacks.on_assistant_transcript("見てるよ", true);
    advance(6.0);
    client->callbacks.on_response_done(Json::object());
    advance(0.5);
    ASSERT_EQ(m_services.log->count("capture.request_snapshot"), 1);
    capture->callbacks.on_frame(frame_of("fresh", 0.0, "fresh_observation"));
    EXPECT_EQ(client->sent().size(), 1u); // held until 0.8 s after the turn
    advance(0.3);
    ASSERT_EQ(client->sent().size(), 2u);
    EXPECT_EQ(client->sent()[1].jpeg, "fresh");
    EXPECT_TRUE(client->sent()[1].periodic);
    // The model's reply is in the memo that goes with the observation.
    EXPECT_NE(client->sent()[1].memory_context.find("AI: 見てるよ"), std::string::npos);
}

TEST_F(GeminiAppControllerTest, FramesThatAreNotSent)
{
    struct Case {
        const char* name;
        bool proactive_enabled;
        CaptureFrame frame;
        bool client_accepts;
    };
    const Case cases[] = {
        { "proactive comments off", false, major_frame("major"), true },
        { "small change, not periodic", true, frame_of("small", 0.1), true },
        { "refused by the gate", true, major_frame("too soon"), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_controller();
        GeminiSettings settings = quick_settings();
        settings.ai.proactive_enabled = c.proactive_enabled;
        const auto client = go_live(settings);
        if (std::string(c.name) == "refused by the gate") {
            client->callbacks.on_assistant_transcript("今しゃべった", false);
        }
        if (!c.proactive_enabled) {
            EXPECT_EQ(m_services.capture()->options.periodic_interval_seconds, std::nullopt);
        }
        m_services.capture()->callbacks.on_frame(c.frame);
        // A dropped frame is not tried again, not even by a later fresh look.
        advance(10.0);
        client->callbacks.on_response_done(Json::object());
        advance(10.0);
        EXPECT_TRUE(client->attempts.empty());
        EXPECT_EQ(stats().value("images_sent").toLongLong(), 0);
        EXPECT_TRUE(test::stop_and_wait(*m_controller));
    }

    // With proactive comments off the frames still feed the memory: it reaches the model with
    // the next observation once they are on again.
    make_controller();
    GeminiSettings settings = quick_settings();
    settings.ai.proactive_enabled = false;
    const auto client = go_live(settings);
    m_services.capture()->callbacks.on_frame(major_frame("remembered"));
    settings.ai.proactive_enabled = true;
    m_controller->update_settings(settings);
    m_services.capture()->callbacks.on_frame(major_frame("sent"));
    ASSERT_EQ(client->sent().size(), 1u);
    EXPECT_NE(client->sent()[0].memory_context.find("ゲーム画面に大きな変化がありました"), std::string::npos);
}

TEST_F(GeminiAppControllerTest, FrameRefusedByTheClientIsTriedAgainUnlessANewerOneArrived)
{
    make_controller();
    const auto client = go_live(quick_settings());
    const auto capture = m_services.capture();
    client->accept_observation = false;
    capture->callbacks.on_frame(major_frame("first try"));
    ASSERT_EQ(client->attempts.size(), 1u);
    advance(0.1);
    EXPECT_EQ(client->attempts.size(), 2u);

    capture->callbacks.on_frame(major_frame("newer"));
    client->accept_observation = true;
    advance(0.1);
    ASSERT_EQ(client->sent().size(), 1u);
    EXPECT_EQ(client->sent()[0].jpeg, "newer");
    advance(1.0);
    EXPECT_EQ(client->sent().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Audio, speech and typed messages

TEST_F(GeminiAppControllerTest, AudioSpeechAndTranscriptsAreCountedAndPassedOn)
{
    make_controller();
    const auto client = go_live(quick_settings());
    const auto router = m_services.router();
    const auto& microphone = m_services.microphones.at(0);

    microphone->callbacks.on_audio(std::string(1280, '\1'));
    client->accept_audio = false; // a full queue: neither sent nor counted
    microphone->callbacks.on_audio(std::string(1280, '\1'));
    client->accept_audio = true;
    client->connected = false;
    microphone->callbacks.on_audio(std::string(1280, '\1'));
    client->connected = true;
    EXPECT_EQ(client->audio.size(), 2u);
    microphone->callbacks.on_level(1.7);
    EXPECT_EQ(m_recorded.levels.back(), 1.0);

    client->callbacks.on_response_started(true);
    router->enabled = false; // muted voice is still counted
    client->callbacks.on_audio(std::string(4800, '\0'));
    EXPECT_EQ(router->written_bytes, 4800u);
    client->callbacks.on_user_speech_started();
    client->callbacks.on_user_transcript("右に行って");
    client->callbacks.on_assistant_transcript("了解！", false);
    client->callbacks.on_diagnostic("turn 3 done");

    EXPECT_EQ(m_services.log->count("router.begin_response"), 1);
    EXPECT_EQ(m_services.log->count("router.interrupt"), 1);
    EXPECT_EQ(m_recorded.transcripts, (Pairs { { "user", "右に行って" }, { "assistant", "了解！" } }));
    EXPECT_EQ(m_recorded.log_count("Gemini user speech interrupted response", "info"), 1);
    EXPECT_EQ(m_recorded.log_count("User: 右に行って", "info"), 1);
    EXPECT_EQ(m_recorded.log_count("Gemini: 了解！", "info"), 1);
    EXPECT_EQ(m_recorded.log_count("turn 3 done", "info"), 1);

    const QVariantMap map = stats();
    EXPECT_EQ(map.value("user_utterances").toLongLong(), 1); // counted by transcript, not by speech start
    EXPECT_EQ(map.value("ai_utterances").toLongLong(), 1);
    const double expected_cost = 1280.0 / (2 * 16000 * 60) * 0.005 + 4800.0 / (2 * 24000 * 60) * 0.018;
    EXPECT_NEAR(map.value("estimated_cost_usd").toDouble(), expected_cost, 1e-12);
    for (const char* key : { "session_seconds", "images_sent", "budget_enabled", "budget_used_usd", "budget_limit_usd",
             "budget_warning", "budget_reached", "budget_period", "budget_period_hours" }) {
        EXPECT_TRUE(map.contains(key)) << key;
    }
    EXPECT_FALSE(map.contains("proactive_last_minute"));
}

TEST_F(GeminiAppControllerTest, TypedMessagesAndTheirRefusals)
{
    const std::string busy = "Geminiの音声を再生中のため、文字入力を少し待ちます。";
    struct Case {
        const char* name;
        std::function<void(FakeClient&, FakeRouter&)> arrange;
        std::string refusal; // empty: the text goes out
    };
    const std::vector<Case> cases = {
        { "right after a reply", [](FakeClient& c, FakeRouter&) { c.callbacks.on_response_done(Json::object()); },
            busy },
        { "voice still playing", [](FakeClient&, FakeRouter& r) { r.playing = true; }, busy },
        { "not connected", [](FakeClient& c, FakeRouter&) { c.connected = false; },
            "Geminiにまだつながっていないため、文字を送れません。" },
        { "reply in progress", [](FakeClient& c, FakeRouter&) { c.accept_text = false; },
            "Geminiへ文字を送れません。返答中か接続を確認してください。" },
        { "quiet again",
            [this](FakeClient& c, FakeRouter&) {
                c.callbacks.on_response_done(Json::object());
                advance(GeminiAppController::PLAYBACK_SETTLE_SECONDS);
            },
            "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        make_controller();
        recorded.connect_to(*m_controller);
        const auto client = go_live(quick_settings());
        c.arrange(*client, *m_services.router());
        m_controller->send_text_message("ボス強くない？");
        if (c.refusal.empty()) {
            EXPECT_EQ(recorded.transcripts, (Pairs { { "user", "（文字）ボス強くない？" } }));
            EXPECT_EQ(recorded.log_count("User: （文字）ボス強くない？", "info"), 1);
            EXPECT_EQ(stats().value("user_utterances").toLongLong(), 1);
        } else {
            EXPECT_EQ(recorded.log_count(c.refusal, "warning"), 1);
            EXPECT_TRUE(recorded.transcripts.empty());
            EXPECT_EQ(stats().value("user_utterances").toLongLong(), 0);
        }
        EXPECT_TRUE(test::stop_and_wait(*m_controller));
    }

    // Not running; white space only; a long text is cut to the client's limit.
    Recorded recorded;
    recorded.connect_to(*m_controller);
    m_controller->send_text_message("もしもし");
    EXPECT_EQ(recorded.log_count("Geminiが動いていないため、文字を送れません。", "warning"), 1);
    const auto client = go_live(quick_settings());
    m_controller->send_text_message(" \n\u3000 ");
    EXPECT_TRUE(client->texts.empty());
    QString long_text;
    long_text.fill(QChar(0x3042), 2500); // "あ" × 2500
    m_controller->send_text_message(long_text);
    ASSERT_EQ(client->texts.size(), 1u);
    EXPECT_EQ(QString::fromStdString(client->texts[0]).size(), 2000);
}

TEST_F(GeminiAppControllerTest, ViewerCommentsWaitForQuietAndTheGate)
{
    const std::string batch = "視聴者のコメント:\nAki: ナイス\n";
    struct Case {
        const char* name;
        std::function<void(FakeClient&, FakeRouter&)> arrange;
        bool sent;
    };
    const std::vector<Case> cases = {
        { "quiet session", [](FakeClient&, FakeRouter&) {}, true },
        { "reply in progress", [](FakeClient& c, FakeRouter&) { c.response_active = true; }, false },
        { "voice still playing", [](FakeClient&, FakeRouter& r) { r.playing = true; }, false },
        { "right after a reply", [](FakeClient& c, FakeRouter&) { c.callbacks.on_response_done(Json::object()); },
            false },
        { "the player just spoke", [](FakeClient& c, FakeRouter&) { c.callbacks.on_user_speech_started(); }, false },
        { "not connected", [](FakeClient& c, FakeRouter&) { c.connected = false; }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        make_controller();
        recorded.connect_to(*m_controller);
        EXPECT_FALSE(m_controller->offer_viewer_comments(batch)) << "no session";
        const auto client = go_live(quick_settings());
        c.arrange(*client, *m_services.router());
        EXPECT_EQ(m_controller->offer_viewer_comments(batch), c.sent);
        EXPECT_EQ(client->texts, c.sent ? std::vector<std::string> { batch } : std::vector<std::string> {});
        EXPECT_EQ(recorded.log_count("Gemini viewer comments sent", "info"), c.sent ? 1 : 0);
        EXPECT_TRUE(test::stop_and_wait(*m_controller));
    }

    // Once sent, the next batch waits for the gate's interval.
    make_controller();
    const auto client = go_live(quick_settings());
    EXPECT_TRUE(m_controller->offer_viewer_comments(batch));
    EXPECT_FALSE(m_controller->offer_viewer_comments(batch));
    advance(5.0);
    EXPECT_TRUE(m_controller->offer_viewer_comments(batch));
    EXPECT_EQ(client->texts.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Cost and budget

TEST(GeminiSessionCostTest, MinutesOfAudioAndFramesAtTheDefaultPrices)
{
    GeminiSessionCounts counts;
    counts.input_audio_bytes = 19'200'000; // 10 minutes at 16 kHz
    counts.output_audio_bytes = 5'760'000; // 2 minutes at 24 kHz
    counts.images_sent = 30;
    EXPECT_NEAR(estimate_gemini_session_cost_usd(counts, GeminiPricingSettings {}), 0.116, 1e-12);

    GeminiPricingSettings free_pricing { 0.0, 0.0, 0.0 };
    EXPECT_EQ(estimate_gemini_session_cost_usd(counts, free_pricing), 0.0);

    GeminiSessionStats stats;
    stats.reset(5.0);
    stats.add_input_audio(-100);
    stats.add_output_audio(-1);
    EXPECT_EQ(stats.counts().input_audio_bytes, 0);
    EXPECT_EQ(stats.counts().output_audio_bytes, 0);
    EXPECT_EQ(stats.counts().started_at, 5.0);
}

TEST_F(GeminiAppControllerTest, BudgetWarnsOnceThenStopsTheSessionOnItsOwnThread)
{
    make_controller();
    GeminiSettings settings = quick_settings();
    settings.budget = { true, "session", 1, 0.5 };
    settings.pricing.image_input_per_frame_usd = 0.21;
    const auto client = go_live(settings);
    const auto capture = m_services.capture();
    const std::string warning = "Gemini料金上限の80%に近づきました: $0.420 / $0.50";

    capture->callbacks.on_frame(major_frame("1"));
    advance(2.0);
    capture->callbacks.on_frame(major_frame("2")); // 0.42 of 0.50
    EXPECT_EQ(m_recorded.log_count(warning, "warning"), 1);
    (void)stats();
    advance(2.0);
    EXPECT_EQ(m_recorded.log_count(warning, "warning"), 1); // once per session
    EXPECT_TRUE(m_controller->is_running());

    capture->callbacks.on_frame(major_frame("3")); // 0.63: the limit
    EXPECT_EQ(m_recorded.log_count("Gemini料金上限に達したため停止します: $0.630 / $0.50", "warning"), 1);
    EXPECT_EQ(m_recorded.log_count("Gemini proactive comment triggered (screen event)", "info"), 2);
    ASSERT_TRUE(wait_until([&] { return m_recorded.status_count("料金の上限に達しました", "budget") == 1; }));
    EXPECT_FALSE(m_controller->is_running());
    EXPECT_EQ(client->stop_thread_names, std::vector<std::string> { "gemini-session" });
    EXPECT_EQ(m_recorded.status_count("Geminiを終了しました", "disconnected"), 0);

    // The next session starts clean: the "session" period opens a new window.
    go_live(settings);
    EXPECT_TRUE(m_controller->is_running());
}

// ---------------------------------------------------------------------------------------------
// Fatal connection errors

TEST_F(GeminiAppControllerTest, FatalReportsStopTheSessionOnceOnItsOwnThread)
{
    make_controller();
    const auto client = go_live(quick_settings());

    // Not fatal: the client gave up its loop, the session stays until the user stops it; and
    // errors that are no refusal stop nothing, whatever their words say.
    client->callbacks.on_status("Gemini接続を停止しました", SessionState::error);
    client->callbacks.on_status("Geminiへ接続中…", SessionState::connecting);
    client->callbacks.on_error({ ReportKind::plain, "Gemini: API key not valid (1007)" });
    client->callbacks.on_error(
        { ReportKind::unreadable, "Geminiイベントを読めません: 'APIキー 1007 UNAUTHENTICATED'" });
    // A stop would run on a thread of its own; it is given a second to show itself, which only
    // a stop that should not happen can use.
    EXPECT_FALSE(wait_until([&] { return m_services.log->count("client.stop") > 0; }, 1.0));
    EXPECT_TRUE(m_controller->is_running());
    EXPECT_EQ(m_recorded.log_count("Gemini接続を停止しました", "error"), 1);
    EXPECT_EQ(m_recorded.log_count("Geminiへ接続中…"), 0); // connecting statuses are not logged

    // The first fatal report is shown and starts the stop; what the ending session still reports
    // may come before or after the stop has begun (and is then dropped), but never stops it twice.
    client->callbacks.on_error({ ReportKind::refused, "Gemini: API key not valid." });
    client->callbacks.on_error({ ReportKind::refused, "Geminiの接続設定が受け付けられません" });
    client->callbacks.on_error({ ReportKind::refused, "Gemini WebSocket: close" });
    ASSERT_TRUE(wait_until([&] { return m_recorded.status_count("Geminiを終了しました", "disconnected") == 1; }));
    EXPECT_FALSE(m_controller->is_running());
    EXPECT_EQ(m_services.log->count("client.stop"), 1);
    EXPECT_EQ(client->stop_thread_names, std::vector<std::string> { "gemini-session" });
    EXPECT_EQ(m_recorded.status_count("Gemini: API key not valid.", "error"), 1);
    EXPECT_EQ(m_recorded.log_count("Gemini: API key not valid.", "error"), 1);

    // A later session is stopped the same way.
    const auto second = go_live(quick_settings());
    second->callbacks.on_error({ ReportKind::refused, "x" });
    ASSERT_TRUE(wait_until([&] { return !m_controller->is_running(); }));
}

// ---------------------------------------------------------------------------------------------
// Statistics while idle

TEST_F(GeminiAppControllerTest, IdleStatisticsShowTheLedgerAndTheLastSessionTime)
{
    GeminiSettings settings = quick_settings();
    settings.budget = { true, "day", 1, 2.0 };
    BudgetTracker earlier(m_store->root());
    earlier.begin(settings.budget);
    earlier.finish(0.75);
    m_store->save(settings);

    auto& controller = make_controller();
    QVariantMap map = controller.stats_snapshot();
    EXPECT_EQ(map.value("session_seconds").toDouble(), 0.0);
    EXPECT_NEAR(map.value("budget_used_usd").toDouble(), 0.75, 1e-9);
    EXPECT_EQ(map.value("budget_limit_usd").toDouble(), 2.0);
    EXPECT_EQ(map.value("budget_period").toString(), "day");
    EXPECT_TRUE(map.value("budget_enabled").toBool());
    EXPECT_FALSE(map.value("budget_warning").toBool());

    go_live(settings);
    advance(3.0);
    EXPECT_TRUE(test::stop_and_wait(controller));
    advance(4.0);
    map = controller.stats_snapshot();
    EXPECT_DOUBLE_EQ(map.value("session_seconds").toDouble(), 7.0);
    EXPECT_NEAR(map.value("budget_used_usd").toDouble(), 0.75, 1e-9);
}

TEST_F(GeminiAppControllerTest, LookNowIsObservedAndCommentedWhateverTheGateSays)
{
    make_controller();
    GeminiSettings settings = quick_settings();
    settings.ai.proactive_enabled = false;
    const auto client = go_live(settings);
    m_services.capture()->callbacks.on_frame(frame_of("unasked", 0.0, "fresh_observation"));
    EXPECT_TRUE(client->sent().empty()) << "without the player's request the gate decides";

    const int snapshots = m_services.log->count("capture.request_snapshot");
    m_controller->look_now();
    EXPECT_EQ(m_services.log->count("capture.request_snapshot"), snapshots + 1);
    EXPECT_EQ(m_recorded.log_count("Gemini look now requested", "info"), 1);
    m_services.capture()->callbacks.on_frame(frame_of("asked", 0.0, "fresh_observation"));
    ASSERT_EQ(client->sent().size(), 1u);
    EXPECT_EQ(client->sent()[0].jpeg, "asked");
    EXPECT_TRUE(client->sent()[0].periodic);
    m_services.capture()->callbacks.on_frame(frame_of("again", 0.0, "fresh_observation"));
    EXPECT_EQ(client->sent().size(), 1u) << "one request, one look";
}

TEST_F(GeminiAppControllerTest, EachReplyLogsWhatItAddedAndItsTokens)
{
    make_controller();
    const auto client = go_live(quick_settings());
    client->callbacks.on_response_done(Json::parse(R"({"promptTokenCount":900,"responseTokenCount":120})"));
    client->callbacks.on_response_done(Json::object());
    EXPECT_EQ(m_recorded.log_count("Reply cost \u2248 $0.0000 \u00b7 tokens in 900 / out 120", "info"), 1);
    EXPECT_EQ(m_recorded.log_count("Reply cost \u2248 $0.0000 \u00b7 tokens in 0 / out 0", "info"), 1);
}

} // namespace
} // namespace brivane
