// The GPT session controller with stand-in services: start refusals, the session-ready steps and
// their re-checks, the stop order, barge-in, screen frames, usage, cost and the budget stop.

#include "gpt/app_controller.h"

#include "app_controller_fakes.h"
#include "common/atomic_file.h"
#include "session/budget_tracker.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace brivane {
namespace {

using test::FakeServices;

struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> statuses;
    std::vector<std::pair<std::string, std::string>> logs; // message without the time, level
    std::vector<std::pair<std::string, std::string>> transcripts;
    std::vector<double> levels;
    std::vector<QVariantMap> stats;

    void connect_to(AppController& controller)
    {
        QObject::connect(
            &controller, &AppController::status_changed, [this](const QString& m, SessionState s, ReportKind) {
                std::lock_guard lock(mutex);
                statuses.emplace_back(m.toStdString(), session_state_name(s));
            });
        QObject::connect(&controller, &AppController::log_emitted, [this](const QString& line, const QString& l) {
            std::lock_guard lock(mutex);
            // "HH:MM:SS  message"
            logs.emplace_back(line.mid(10).toStdString(), l.toStdString());
        });
        QObject::connect(&controller, &AppController::transcript_changed, [this](TranscriptRole r, const QString& t) {
            std::lock_guard lock(mutex);
            transcripts.emplace_back(r == TranscriptRole::user ? "user" : "assistant", t.toStdString());
        });
        QObject::connect(&controller, &AppController::input_level_changed, [this](double level) {
            std::lock_guard lock(mutex);
            levels.push_back(level);
        });
        QObject::connect(&controller, &AppController::stats_changed, [this](const QVariantMap& map) {
            std::lock_guard lock(mutex);
            stats.push_back(map);
        });
    }
    std::vector<std::pair<std::string, std::string>> status_list()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
    int log_count(const std::string& message, const std::string& level = "")
    {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& [m, l] : logs) {
            n += (m == message && (level.empty() || l == level)) ? 1 : 0;
        }
        return n;
    }
    bool has_status(const std::string& message, const std::string& state)
    {
        std::lock_guard lock(mutex);
        return std::find(statuses.begin(), statuses.end(), std::make_pair(message, state)) != statuses.end();
    }
};

using test::wait_until;

CaptureFrame frame_with(double score, int importance, bool initial)
{
    CaptureFrame frame;
    frame.jpeg_bytes = { 0xff, 0xd8, 0xff, 0xd9 };
    frame.diff_score = score;
    frame.importance = importance;
    frame.event = importance >= 78 ? "major_screen_change" : "screen_change";
    frame.summary = importance >= 78 ? "ゲーム画面に大きな変化がありました" : "ゲーム画面に変化がありました";
    frame.is_initial = initial;
    return frame;
}

class AppControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* saved = std::getenv("OPENAI_API_KEY");
        m_saved_key = saved ? std::optional<std::string>(saved) : std::nullopt;
        setenv("OPENAI_API_KEY", "sk-test-controller-key-123456", 1);
        m_root = std::filesystem::temp_directory_path()
            / ("brivane-controller-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        m_store = std::make_unique<ConfigStore>(m_root);
    }
    void TearDown() override
    {
        m_controller.reset();
        if (m_saved_key) {
            setenv("OPENAI_API_KEY", m_saved_key->c_str(), 1);
        } else {
            unsetenv("OPENAI_API_KEY");
        }
        std::filesystem::remove_all(m_root);
    }

    AppController& make_controller()
    {
        m_controller = std::make_unique<AppController>(*m_store, m_services.factories());
        m_recorded.connect_to(*m_controller);
        return *m_controller;
    }

    // Starts a session and makes the remote session ready.
    std::shared_ptr<test::FakeClient> go_live(const AppSettings& settings)
    {
        m_controller->start(settings);
        auto client = m_services.client(m_services.clients.size() - 1);
        client->callbacks.on_session_ready();
        return client;
    }

    static AppSettings quiet_settings()
    {
        AppSettings settings;
        settings.budget.enabled = false;
        return settings;
    }

    std::filesystem::path m_root;
    std::optional<std::string> m_saved_key;
    std::unique_ptr<ConfigStore> m_store;
    FakeServices m_services;
    Recorded m_recorded;
    std::unique_ptr<AppController> m_controller;
};

TEST_F(AppControllerTest, StartMakesTheClientFromTheSettingsAndIgnoresASecondStart)
{
    auto& controller = make_controller();
    AppSettings settings = quiet_settings();
    settings.ai.model = "gpt-realtime-2.1";
    settings.ai.voice = "cedar";
    settings.ai.character_preset = "calm_coach";
    settings.ai.speech_level = 12;
    settings.ai.roast_intensity = 90;
    settings.ai.vad_mode = "semantic_vad";
    settings.ai.reasoning_effort = "high";
    settings.ai.max_output_tokens = 512;
    settings.capture.max_image_items = 5;
    controller.start(settings);

    ASSERT_TRUE(controller.is_running());
    ASSERT_EQ(m_services.clients.size(), 1u);
    const auto& config = m_services.client()->config;
    EXPECT_EQ(config.api_key, "sk-test-controller-key-123456");
    EXPECT_EQ(config.model, "gpt-realtime-2.1");
    EXPECT_EQ(config.voice, "cedar");
    EXPECT_EQ(config.character_preset, "calm_coach");
    EXPECT_EQ(config.speech_level, 12);
    EXPECT_EQ(config.roast_intensity, 90);
    EXPECT_EQ(config.vad_mode, "semantic_vad");
    EXPECT_EQ(config.reasoning_effort, "high");
    EXPECT_EQ(config.max_output_tokens, 512);
    EXPECT_EQ(config.max_image_items, 5);
    EXPECT_EQ(m_store->load(), settings);
    EXPECT_EQ(m_services.log->all(), std::vector<std::string> { "client.start" });
    EXPECT_EQ(m_recorded.status_list(),
        (std::vector<std::pair<std::string, std::string>> { { "Connecting…", "connecting" } }));
    EXPECT_EQ(m_recorded.log_count("Session starting", "info"), 1);

    controller.start(settings);
    EXPECT_EQ(m_services.clients.size(), 1u);
    EXPECT_EQ(m_recorded.status_list().size(), 1u);
}

TEST_F(AppControllerTest, StartWithoutKeyIsRefused)
{
    unsetenv("OPENAI_API_KEY");
    auto& controller = make_controller();
    controller.start(quiet_settings());
    EXPECT_FALSE(controller.is_running());
    EXPECT_TRUE(m_services.clients.empty());
    EXPECT_EQ(m_recorded.status_list(),
        (std::vector<std::pair<std::string, std::string>> { { "API key missing", "error" } }));
    EXPECT_EQ(m_recorded.log_count("OPENAI_API_KEY が設定されていません。", "error"), 1);
    EXPECT_FALSE(std::filesystem::exists(m_store->config_path()));
}

TEST_F(AppControllerTest, SettingsThatCannotBeSavedRefuseTheStartAndKeepTheOldSettings)
{
    // Root runs the tests, so an unwritable folder needs a path below a regular file.
    std::ofstream(m_root / "plain-file") << "x";
    m_store = std::make_unique<ConfigStore>(m_root / "plain-file" / "app");
    auto& controller = make_controller();
    const AppSettings before = controller.settings();
    AppSettings changed = quiet_settings();
    changed.ai.speech_level = 3;

    controller.start(changed);
    EXPECT_FALSE(controller.is_running());
    EXPECT_TRUE(m_services.clients.empty());
    EXPECT_TRUE(m_recorded.has_status("Settings save failed", "error"));

    controller.update_settings(changed);
    EXPECT_EQ(controller.settings(), before);
    EXPECT_EQ(m_recorded.status_list().size(), 2u);
    std::lock_guard lock(m_recorded.mutex);
    ASSERT_EQ(m_recorded.logs.size(), 2u);
    for (const auto& [message, level] : m_recorded.logs) {
        EXPECT_EQ(message.rfind("設定を保存できません: ", 0), 0u) << message;
        EXPECT_GT(message.size(), std::string("設定を保存できません: ").size());
        EXPECT_EQ(level, "error");
    }
}

TEST_F(AppControllerTest, FailedSaveDuringASessionKeepsTheSessionAndTheSettings)
{
    auto& controller = make_controller();
    const AppSettings settings = quiet_settings();
    go_live(settings);
    // Make the settings file's folder unwritable for root too: config.json.tmp becomes a folder.
    std::filesystem::create_directories(m_store->root() / "config.json.tmp" / "blocked");
    AppSettings changed = settings;
    changed.ai.proactive_enabled = false;
    controller.update_settings(changed);
    EXPECT_TRUE(controller.is_running());
    EXPECT_EQ(controller.settings(), settings);
    EXPECT_EQ(
        m_recorded.status_list().back(), std::make_pair(std::string("Settings save failed"), std::string("error")));
    std::filesystem::remove_all(m_store->root() / "config.json.tmp");
    controller.update_settings(changed);
    EXPECT_EQ(controller.settings(), changed);
}

TEST_F(AppControllerTest, StartWithTheBudgetUsedUpOpensAndClosesTheWindowAtZero)
{
    AppSettings settings;
    settings.budget = { true, "day", 1, 0.5 };
    {
        BudgetTracker earlier(m_root);
        earlier.begin(settings.budget);
        earlier.finish(0.75);
    }
    auto& controller = make_controller();
    controller.start(settings);

    EXPECT_FALSE(controller.is_running());
    EXPECT_TRUE(m_services.clients.empty());
    EXPECT_EQ(m_recorded.status_list(),
        (std::vector<std::pair<std::string, std::string>> { { "料金上限に達しています", "budget" } }));
    EXPECT_EQ(m_recorded.log_count("設定した料金上限に達しているため、配信を開始しません。", "warning"), 1);
    std::string ledger_text;
    ASSERT_TRUE(read_whole_file(m_root / "budget_usage.json", ledger_text));
    const Json ledger = Json::parse(ledger_text);
    EXPECT_EQ(ledger["active_session_id"], "");
    EXPECT_DOUBLE_EQ(ledger["total_usd"].get<double>(), 0.75);
    EXPECT_DOUBLE_EQ(ledger["session_cost_usd"].get<double>(), 0.0);

    // Idle again: a stop emits nothing.
    EXPECT_TRUE(test::stop_and_wait(controller));
    EXPECT_EQ(m_recorded.status_list().size(), 1u);
}

TEST_F(AppControllerTest, SessionReadyStartsRouterMicrophoneAndCaptureWithTheSettings)
{
    auto& controller = make_controller();
    AppSettings settings = quiet_settings();
    settings.audio.microphone_device = "3";
    settings.audio.monitor_output_device = "5";
    settings.audio.obs_output_device = "6";
    settings.audio.obs_output_enabled = true;
    settings.audio.monitor_volume = 0.4;
    settings.audio.obs_volume = 0.7;
    settings.audio.microphone_enabled = false;
    settings.audio.ai_audio_enabled = false;
    settings.capture.monitor_index = 1;
    settings.capture.interval_seconds = 3.5;
    settings.capture.change_threshold = 0.2;
    settings.capture.max_long_edge = 640;
    settings.capture.jpeg_quality = 50;
    go_live(settings);

    EXPECT_EQ(m_services.log->all(),
        (std::vector<std::string> { "client.start", "router.start", "microphone.start", "capture.start" }));
    const auto& outputs = m_services.routers.at(0)->last_outputs;
    EXPECT_EQ(outputs.monitor_device, "5");
    EXPECT_TRUE(outputs.monitor_enabled);
    EXPECT_DOUBLE_EQ(outputs.monitor_volume, 0.4);
    EXPECT_EQ(outputs.obs_device, "6");
    EXPECT_TRUE(outputs.obs_enabled);
    EXPECT_DOUBLE_EQ(outputs.obs_volume, 0.7);
    EXPECT_FALSE(m_services.routers[0]->enabled);
    EXPECT_EQ(m_services.microphones.at(0)->device_id, "3");
    EXPECT_FALSE(m_services.microphones[0]->enabled);
    const auto& options = m_services.captures.at(0)->options;
    EXPECT_EQ(options.monitor_index, 1);
    EXPECT_DOUBLE_EQ(options.interval_seconds, 3.5);
    EXPECT_DOUBLE_EQ(options.change_threshold, 0.2);
    EXPECT_EQ(options.max_long_edge, 640);
    EXPECT_EQ(options.jpeg_quality, 50);
    EXPECT_FALSE(options.periodic_interval_seconds.has_value());
    EXPECT_EQ(m_recorded.status_list().back(), std::make_pair(std::string("Live"), std::string("connected")));
    EXPECT_EQ(m_recorded.log_count("Microphone started", "info"), 1);
    EXPECT_EQ(m_recorded.log_count("Session ready", "info"), 1);

    // The window's switches reach the running services and the settings.
    controller.set_microphone_enabled(true);
    controller.set_ai_audio_enabled(true);
    controller.set_output_volume(AudioOutput::monitor, 0.25);
    EXPECT_TRUE(m_services.microphones[0]->enabled);
    EXPECT_TRUE(m_services.routers[0]->enabled);
    EXPECT_TRUE(controller.settings().audio.microphone_enabled);
    EXPECT_TRUE(controller.settings().audio.ai_audio_enabled);
    ASSERT_EQ(m_services.routers[0]->volumes.size(), 1u);
    EXPECT_EQ(m_services.routers[0]->volumes[0], std::make_pair(AudioOutput::monitor, 0.25));
    EXPECT_DOUBLE_EQ(controller.settings().audio.monitor_volume, 0.4);
}

TEST_F(AppControllerTest, CaptureDisabledStartsNoWorker)
{
    make_controller();
    AppSettings settings = quiet_settings();
    settings.capture.enabled = false;
    go_live(settings);
    EXPECT_TRUE(m_services.captures.empty());
    EXPECT_TRUE(m_recorded.has_status("Live", "connected"));
}

TEST_F(AppControllerTest, ReconnectRestartsRouterAndMicrophoneAndKeepsTheWorker)
{
    make_controller();
    auto client = go_live(quiet_settings());
    m_services.log->calls.clear();
    client->callbacks.on_status("Disconnected; retrying in 2s", SessionState::retrying);
    client->callbacks.on_session_ready();

    EXPECT_EQ(
        m_services.log->all(), (std::vector<std::string> { "router.start", "microphone.stop", "microphone.start" }));
    EXPECT_EQ(m_services.routers.size(), 1u);
    ASSERT_EQ(m_services.microphones.size(), 2u);
    EXPECT_FALSE(m_services.microphones[0]->running);
    EXPECT_TRUE(m_services.microphones[1]->running);
    EXPECT_EQ(m_services.captures.size(), 1u);
    EXPECT_TRUE(m_services.captures[0]->running);
    const auto statuses = m_recorded.status_list();
    EXPECT_EQ(
        std::count(statuses.begin(), statuses.end(), std::make_pair(std::string("Live"), std::string("connected"))), 2);

    // A worker that ended by itself (no backend) is replaced at the next ready session.
    m_services.captures[0]->running = false;
    client->callbacks.on_session_ready();
    ASSERT_EQ(m_services.captures.size(), 2u);
    EXPECT_TRUE(m_services.captures[1]->running);
}

TEST_F(AppControllerTest, MicrophoneFailureIsReportedAndTheSessionGoesOn)
{
    m_services.prepare_microphone = [](test::FakeMicrophone& microphone) { microphone.start_error = "no device"; };
    auto& controller = make_controller();
    go_live(quiet_settings());
    EXPECT_TRUE(m_recorded.has_status("マイクを開始できません: no device", "error"));
    EXPECT_EQ(m_recorded.log_count("マイクを開始できません: no device", "error"), 1);
    EXPECT_EQ(m_recorded.log_count("Microphone started"), 0);
    EXPECT_TRUE(m_recorded.has_status("Live", "connected"));
    EXPECT_TRUE(controller.is_running());
}

TEST_F(AppControllerTest, StopEndsTheServicesInOrderAndReportsOnce)
{
    auto& controller = make_controller();
    EXPECT_TRUE(test::stop_and_wait(controller)); // idle: nothing
    EXPECT_TRUE(m_recorded.status_list().empty());

    go_live(quiet_settings());
    m_services.log->calls.clear();
    EXPECT_TRUE(test::stop_and_wait(controller));
    EXPECT_TRUE(test::stop_and_wait(controller));

    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(m_services.log->all(),
        (std::vector<std::string> { "capture.stop", "microphone.stop", "client.stop", "router.stop" }));
    const auto statuses = m_recorded.status_list();
    EXPECT_EQ(statuses.back(), std::make_pair(std::string("Stopped"), std::string("disconnected")));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), statuses.back()), 1);
    EXPECT_EQ(m_recorded.log_count("Session stopped", "info"), 1);
    std::lock_guard lock(m_recorded.mutex);
    EXPECT_EQ(m_recorded.levels, std::vector<double> { 0.0 });
    ASSERT_FALSE(m_recorded.stats.empty());
}

// A stop that lands in the middle of the session-ready steps must leave nothing running.
TEST_F(AppControllerTest, StopDuringSessionReadyLeavesNothingRunning)
{
    enum class Stage { RouterStart, MicrophoneStart, CaptureMade, CaptureStart };
    for (const Stage stage : { Stage::RouterStart, Stage::MicrophoneStart, Stage::CaptureMade, Stage::CaptureStart }) {
        SCOPED_TRACE(static_cast<int>(stage));
        FakeServices services;
        Recorded recorded;
        auto controller = std::make_unique<AppController>(*m_store, services.factories());
        recorded.connect_to(*controller);
        AppController* raw = controller.get();
        switch (stage) {
        case Stage::RouterStart:
            services.prepare_router = [raw](test::FakeRouter& r) { r.on_start = [raw] { raw->stop(); }; };
            break;
        case Stage::MicrophoneStart:
            services.prepare_microphone = [raw](test::FakeMicrophone& m) { m.on_start = [raw] { raw->stop(); }; };
            break;
        case Stage::CaptureMade:
            services.on_make_capture = [raw] { raw->stop(); };
            break;
        case Stage::CaptureStart:
            services.prepare_capture = [raw](test::FakeCapture& c) { c.on_start = [raw] { raw->stop(); }; };
            break;
        }
        controller->start(quiet_settings());
        services.client()->callbacks.on_session_ready();
        ASSERT_TRUE(wait_until([&] { return !controller->is_stopping(); }));

        EXPECT_FALSE(controller->is_running());
        for (const auto& router : services.routers) {
            EXPECT_FALSE(router->running);
        }
        for (const auto& microphone : services.microphones) {
            EXPECT_FALSE(microphone->running);
        }
        for (const auto& capture : services.captures) {
            EXPECT_FALSE(capture->running);
        }
        EXPECT_FALSE(recorded.has_status("Live", "connected"));
        EXPECT_EQ(recorded.status_list().back(), std::make_pair(std::string("Stopped"), std::string("disconnected")));
        // A later stop finds nothing to do.
        const auto count = recorded.status_list().size();
        EXPECT_TRUE(test::stop_and_wait(*controller));
        EXPECT_EQ(recorded.status_list().size(), count);
    }
}

TEST_F(AppControllerTest, SpeechStartInterruptsPlaybackAndTruncatesAtThePlayedTime)
{
    m_services.prepare_router = [](test::FakeRouter& router) { router.played_ms = 1200; };
    auto& controller = make_controller();
    auto client = go_live(quiet_settings());

    client->callbacks.on_response_started(false);
    client->callbacks.on_audio(std::string(480, '\x01'));
    client->callbacks.on_user_speech_started();

    EXPECT_EQ(m_services.log->count("router.begin_response"), 1);
    EXPECT_EQ(m_services.routers[0]->written.size(), 1u);
    EXPECT_EQ(m_services.log->count("router.interrupt"), 1);
    EXPECT_EQ(client->truncations, std::vector<int> { 1200 });
    EXPECT_EQ(m_recorded.log_count("User speech detected", "info"), 1);
    // Counted without any transcript following.
    EXPECT_EQ(controller.stats_snapshot().value("user_utterances").toInt(), 1);
}

TEST_F(AppControllerTest, TranscriptsReachWindowLogMemoryAndCounters)
{
    auto& controller = make_controller();
    auto client = go_live(quiet_settings());
    client->callbacks.on_user_transcript("こんにちは");
    client->callbacks.on_assistant_transcript("ナイス！", true);
    client->callbacks.on_assistant_transcript("どうも", false);

    {
        std::lock_guard lock(m_recorded.mutex);
        EXPECT_EQ(m_recorded.transcripts,
            (std::vector<std::pair<std::string, std::string>> {
                { "user", "こんにちは" }, { "assistant", "ナイス！" }, { "assistant", "どうも" } }));
    }
    EXPECT_EQ(m_recorded.log_count("User: こんにちは", "info"), 1);
    EXPECT_EQ(m_recorded.log_count("AI: ナイス！", "info"), 1);
    const QVariantMap stats = controller.stats_snapshot();
    EXPECT_EQ(stats.value("ai_utterances").toInt(), 2);
    EXPECT_EQ(stats.value("user_utterances").toInt(), 0);

    // The memo that travels with the next image holds all three, the proactive one as such.
    m_services.captures[0]->callbacks.on_frame(frame_with(0.05, 18, false));
    ASSERT_EQ(client->image_contexts.size(), 1u);
    const std::string& memo = client->image_contexts[0];
    EXPECT_NE(memo.find("[conversation] User: こんにちは"), std::string::npos) << memo;
    EXPECT_NE(memo.find("[proactive] AI: ナイス！"), std::string::npos) << memo;
    EXPECT_NE(memo.find("[conversation] AI: どうも"), std::string::npos) << memo;
}

TEST_F(AppControllerTest, MicrophoneAudioGoesOutOnlyWhileCallsAreAllowed)
{
    auto& controller = make_controller();
    auto client = go_live(quiet_settings());
    auto microphone = m_services.microphones.at(0);
    microphone->callbacks.on_audio(std::string(1920, '\0'));
    microphone->callbacks.on_level(1.7);
    microphone->callbacks.on_level(-0.2);
    EXPECT_EQ(client->audio.size(), 1u);
    EXPECT_TRUE(test::stop_and_wait(controller));
    microphone->callbacks.on_audio(std::string(1920, '\0'));
    EXPECT_EQ(client->audio.size(), 1u);
    std::lock_guard lock(m_recorded.mutex);
    EXPECT_EQ(m_recorded.levels, (std::vector<double> { 1.0, 0.0, 0.0 }));
}

TEST_F(AppControllerTest, ScreenFramesFollowTheMemoryAndProactiveRules)
{
    struct Case {
        const char* name;
        bool proactive_enabled;
        CaptureFrame frame;
        bool send_succeeds;
        int images_sent;
        bool remembered;
        bool proactive_request;
    };
    const Case cases[] = {
        { "first frame: sent, not remembered, no comment", true, frame_with(1.0, 100, true), true, 1, false, false },
        { "notable change with the gate open", true, frame_with(0.3, 100, false), true, 1, true, true },
        { "proactive comments off", false, frame_with(0.3, 100, false), true, 1, true, false },
        { "ordinary change: no comment", true, frame_with(0.15, 54, false), true, 1, false, false },
        { "failed send: nothing counted", true, frame_with(0.3, 100, false), false, 0, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices services;
        Recorded recorded;
        AppController controller(*m_store, services.factories());
        recorded.connect_to(controller);
        AppSettings settings = quiet_settings();
        settings.ai.proactive_enabled = c.proactive_enabled;
        controller.start(settings);
        auto client = services.client();
        client->send_image_result = c.send_succeeds;
        client->callbacks.on_session_ready();
        services.captures.at(0)->callbacks.on_frame(c.frame);

        ASSERT_EQ(client->images.size(), 1u);
        EXPECT_EQ(client->images[0], c.frame.jpeg_bytes);
        const std::string& memo = client->image_contexts[0];
        EXPECT_EQ(memo.find("[screen]") != std::string::npos, c.remembered) << memo;
        EXPECT_EQ(client->proactive_contexts.size(), c.proactive_request ? 1u : 0u);
        EXPECT_EQ(recorded.log_count("AI proactive comment triggered"), c.proactive_request ? 1 : 0);
        char line[64];
        std::snprintf(line, sizeof line, "Screenshot sent \u00b7 diff %.2f", c.frame.diff_score);
        EXPECT_EQ(recorded.log_count(line, "info"), c.images_sent);
        const QVariantMap stats = controller.stats_snapshot();
        EXPECT_EQ(stats.value("images_sent").toInt(), c.images_sent);
        EXPECT_EQ(stats.value("proactive_last_minute").toInt(), c.proactive_request ? 1 : 0);
        if (c.proactive_request) {
            EXPECT_NE(
                client->proactive_contexts[0].find("[screen] ゲーム画面に大きな変化がありました"), std::string::npos);
        }
    }
}

TEST_F(AppControllerTest, FramesAreIgnoredWithoutASession)
{
    auto& controller = make_controller();
    auto client = go_live(quiet_settings());
    auto capture = m_services.captures.at(0);
    EXPECT_TRUE(test::stop_and_wait(controller));
    capture->callbacks.on_frame(frame_with(0.3, 100, false));
    EXPECT_TRUE(client->images.empty());
}

TEST_F(AppControllerTest, UsageAddsTokensByKind)
{
    struct Case {
        const char* name;
        const char* usage;
        std::int64_t input_audio, input_image, input_text, output_audio, output_text;
    };
    const Case cases[] = {
        { "split", R"({"input_tokens":100,"input_token_details":{"audio_tokens":30,"image_tokens":50},
                "output_tokens":40,"output_token_details":{"audio_tokens":50}})",
            30, 50, 20, 50, 0 },
        { "missing and null details", R"({"input_tokens":70,"output_tokens":null,"input_token_details":null})", 0, 0,
            70, 0, 0 },
        { "not an object", R"([1,2,3])", 0, 0, 0, 0, 0 },
        // A broken reply can neither lower the spend nor push it beyond any real figure.
        { "negative counts", R"({"input_tokens":100,"input_token_details":{"audio_tokens":-1000000,"image_tokens":-5},
                "output_tokens":-7,"output_token_details":{"audio_tokens":-3}})",
            0, 0, 100, 0, 0 },
        { "beyond 2^53", R"({"input_tokens":9007199254740993,"input_token_details":{"audio_tokens":1e300,
                "image_tokens":18446744073709551615},"output_tokens":12.0,"output_token_details":{"audio_tokens":-0.5}})",
            0, 0, 0, 0, 12 },
        { "empty", R"({})", 0, 0, 0, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings settings = quiet_settings();
        // One price at a time tells the counters apart through the estimate.
        const auto estimate_with = [&](PricingSettings pricing, const char* usage) {
            FakeServices services;
            AppController controller(*m_store, services.factories());
            settings.pricing = pricing;
            controller.update_settings(settings);
            controller.add_usage(Json::parse(usage));
            return controller.estimated_cost_usd() * 1000000.0;
        };
        EXPECT_DOUBLE_EQ(estimate_with({ 1, 0, 0, 0, 0, 0 }, c.usage), static_cast<double>(c.input_audio));
        EXPECT_DOUBLE_EQ(estimate_with({ 0, 0, 1, 0, 0, 0 }, c.usage), static_cast<double>(c.input_image));
        EXPECT_DOUBLE_EQ(estimate_with({ 0, 0, 0, 1, 0, 0 }, c.usage), static_cast<double>(c.input_text));
        EXPECT_DOUBLE_EQ(estimate_with({ 0, 1, 0, 0, 0, 0 }, c.usage), static_cast<double>(c.output_audio));
        EXPECT_DOUBLE_EQ(estimate_with({ 0, 0, 0, 0, 1, 0 }, c.usage), static_cast<double>(c.output_text));
    }
}

TEST_F(AppControllerTest, CostWithDefaultPrices)
{
    GptSessionStats stats;
    stats.output_audio_tokens = 1000000;
    EXPECT_DOUBLE_EQ(estimate_session_cost_usd(stats, PricingSettings {}), 20.0);

    // Two sent images with no usage, through the frame path.
    auto& controller = make_controller();
    auto client = go_live(quiet_settings());
    m_services.captures.at(0)->callbacks.on_frame(frame_with(1.0, 100, true));
    m_services.captures.at(0)->callbacks.on_frame(frame_with(0.1, 36, false));
    const QVariantMap stats_map = controller.stats_snapshot();
    EXPECT_NEAR(stats_map.value("estimated_cost_usd").toDouble(), 2 * 1200 * 0.8 / 1000000.0, 1e-12);
    EXPECT_NEAR(controller.estimated_cost_usd(), 0.00192, 1e-12);
}

TEST_F(AppControllerTest, StatisticsDictionaryCarriesEveryKey)
{
    double now = 1000.0;
    FakeServices services;
    AppController controller(*m_store, services.factories(), [&now] { return now; });
    QVariantMap stats = controller.stats_snapshot();
    EXPECT_DOUBLE_EQ(stats.value("session_seconds").toDouble(), 0.0);
    for (const char* key : { "session_seconds", "images_sent", "ai_utterances", "user_utterances",
             "proactive_last_minute", "estimated_cost_usd", "budget_enabled", "budget_used_usd", "budget_limit_usd",
             "budget_warning", "budget_reached", "budget_period", "budget_period_hours", "budget_ledger_lost" }) {
        EXPECT_TRUE(stats.contains(key)) << key;
    }
    EXPECT_EQ(stats.size(), 14);
    AppSettings settings;
    settings.budget = { true, "hours", 6, 2.0 };
    controller.start(settings);
    now = 1012.5;
    stats = controller.stats_snapshot();
    EXPECT_DOUBLE_EQ(stats.value("session_seconds").toDouble(), 12.5);
    EXPECT_EQ(stats.value("budget_period").toString(), "hours");
    EXPECT_EQ(stats.value("budget_period_hours").toInt(), 6);
    EXPECT_DOUBLE_EQ(stats.value("budget_limit_usd").toDouble(), 2.0);
    EXPECT_TRUE(stats.value("budget_enabled").toBool());
    EXPECT_TRUE(test::stop_and_wait(controller));
    now = 1020.0;
    // Keeps counting after the stop until the next start.
    EXPECT_DOUBLE_EQ(controller.stats_snapshot().value("session_seconds").toDouble(), 20.0);
}

TEST_F(AppControllerTest, BudgetWarnsOnceThenStopsOnItsOwnThread)
{
    auto& controller = make_controller();
    AppSettings settings;
    settings.budget = { true, "session", 1, 1.0 };
    auto client = go_live(settings);
    const auto output_tokens = [](int tokens) {
        return Json::parse(R"({"output_tokens":)" + std::to_string(tokens)
            + R"(,"output_token_details":{"audio_tokens":)" + std::to_string(tokens) + "}}");
    };
    client->callbacks.on_response_done(output_tokens(42500)); // $0.85
    client->callbacks.on_response_done(output_tokens(1000)); // $0.87: still warning
    EXPECT_EQ(m_recorded.log_count("料金上限の80%に近づきました: $0.850 / $1.00", "warning"), 1);
    EXPECT_EQ(m_recorded.log_count("料金上限の80%に近づきました: $0.870 / $1.00"), 0);
    EXPECT_TRUE(controller.is_running());

    client->callbacks.on_response_done(output_tokens(7500)); // $1.02
    client->callbacks.on_response_done(output_tokens(500)); // reached again: no second stop
    ASSERT_TRUE(wait_until([&] { return m_recorded.has_status("料金の上限に達しました", "budget"); }));
    EXPECT_EQ(m_recorded.log_count("料金上限に達したため停止します: $1.020 / $1.00", "warning"), 1);
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(client->stop_thread_name, "gpt-session");
    EXPECT_EQ(m_services.log->count("client.stop"), 1);
    EXPECT_FALSE(m_recorded.has_status("Stopped", "disconnected"));

    std::string ledger_text;
    ASSERT_TRUE(read_whole_file(m_root / "budget_usage.json", ledger_text));
    EXPECT_GE(Json::parse(ledger_text)["total_usd"].get<double>(), 1.02 - 1e-9);
}

// A session's end asks the still-open client for the model's summary; its cost counts like a
// reply's and what it says becomes the book's entry. Too short a session, one without words, a
// missing answer and the budget stop write nothing.
TEST_F(AppControllerTest, TheModelsSummaryOfAMinuteLongSessionIsWrittenToTheBook)
{
    std::atomic<double> now = 1000.0;
    m_controller = std::make_unique<AppController>(*m_store, m_services.factories(), [&now] { return now.load(); });
    m_recorded.connect_to(*m_controller);
    auto& controller = *m_controller;
    const Json usage = Json::parse(
        R"({"input_tokens":900,"output_tokens":60,"input_token_details":{"text_tokens":900},"output_token_details":{"text_tokens":60}})");

    struct Case {
        const char* name;
        double seconds;
        bool speaks;
        std::optional<SummaryReply> reply;
        bool asked;
        std::size_t entries_after;
    };
    const std::vector<Case> cases {
        { "under a minute", 59.0, true, SummaryReply { "ゲーム: X\n覚えること", usage }, false, 0 },
        { "no words", 61.0, false, SummaryReply { "ゲーム: X\n覚えること", usage }, false, 0 },
        { "no answer", 61.0, true, std::nullopt, true, 0 },
        { "answered", 61.0, true, SummaryReply { "ゲーム: 氷の国\nボスで苦戦していた。", usage }, true, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = go_live(quiet_settings());
        client->summary_reply = c.reply;
        if (c.speaks) {
            client->callbacks.on_user_transcript("氷の神殿のボスが倒せない");
        }
        now = now.load() + c.seconds;
        const double cost_before = controller.estimated_cost_usd();
        m_services.log->calls.clear();
        ASSERT_TRUE(test::stop_and_wait(controller));

        EXPECT_EQ(client->summary_requests.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // Asked while the connection is still open, after the screen and microphone stopped.
            EXPECT_EQ(m_services.log->all(),
                (std::vector<std::string> {
                    "capture.stop", "microphone.stop", "client.request_summary", "client.stop", "router.stop" }));
            EXPECT_NE(client->summary_requests[0].second.find("User: 氷の神殿のボスが倒せない"), std::string::npos);
        }
        EXPECT_EQ(controller.memory_book()->entries().size(), c.entries_after);
        // Only an answered summary is billed.
        EXPECT_EQ(controller.estimated_cost_usd() > cost_before, c.reply.has_value() && c.asked);
    }
    const MemoryEntry entry = controller.memory_book()->entries().back();
    EXPECT_EQ(entry.game, "氷の国");
    EXPECT_EQ(entry.text, "ボスで苦戦していた。");
    EXPECT_EQ(m_recorded.log_count("思い出を1件書き加えました。", "info"), 1);
    EXPECT_EQ(m_recorded.log_count("セッションのまとめを受け取れませんでした。思い出は書き加えません。", "warning"), 1);

    // The next session's client carries the note after its instructions' heading.
    auto next = go_live(quiet_settings());
    EXPECT_NE(next->config.earlier_notes.find("【以前のセッションの思い出】"), std::string::npos);
    EXPECT_NE(next->config.earlier_notes.find("ボスで苦戦していた。"), std::string::npos);

    // The budget stop asks for nothing.
    now = now.load() + 61.0;
    next->callbacks.on_user_transcript("またね");
    AppSettings capped;
    capped.budget = { true, "session", 1, 0.01 };
    ASSERT_TRUE(test::stop_and_wait(controller));
    auto capped_client = go_live(capped);
    capped_client->summary_reply = SummaryReply { "ゲーム: X\n覚えること", usage };
    capped_client->callbacks.on_user_transcript("もう一回");
    now = now.load() + 61.0;
    capped_client->callbacks.on_response_done(Json::parse(R"({"output_tokens":1000,"output_token_details":{"audio_tokens":1000}})"));
    ASSERT_TRUE(wait_until([&] { return m_recorded.has_status("料金の上限に達しました", "budget"); }));
    EXPECT_TRUE(capped_client->summary_requests.empty());
    EXPECT_EQ(m_recorded.log_count("料金上限に達しているため、セッションのまとめを作りません。", "info"), 1);
}

TEST_F(AppControllerTest, BlockedBudgetSendsNothingMore)
{
    auto& controller = make_controller();
    AppSettings settings;
    settings.budget = { true, "session", 1, 0.01 };
    settings.pricing.image_token_estimate_per_frame = 100000;
    settings.pricing.image_input_per_million = 1000.0; // one image costs $100
    auto client = go_live(settings);
    auto capture = m_services.captures.at(0);
    auto microphone = m_services.microphones.at(0);
    capture->callbacks.on_frame(frame_with(0.3, 100, false));
    // The image went out, then the limit blocked everything else.
    EXPECT_EQ(client->images.size(), 1u);
    EXPECT_TRUE(client->proactive_contexts.empty());
    microphone->callbacks.on_audio(std::string(1920, '\0'));
    capture->callbacks.on_frame(frame_with(0.3, 100, false));
    EXPECT_TRUE(client->audio.empty());
    EXPECT_EQ(client->images.size(), 1u);
    ASSERT_TRUE(wait_until([&] { return !controller.is_running(); }));
    ASSERT_TRUE(wait_until([&] { return m_recorded.has_status("料金の上限に達しました", "budget"); }));
}

TEST_F(AppControllerTest, ClientStatusesAreForwardedAndLoggedByState)
{
    make_controller();
    auto client = go_live(quiet_settings());
    struct Case {
        const char* message;
        SessionState state;
        const char* level; // nullptr: not logged
    };
    const Case cases[] = {
        { "Connecting to OpenAI…", SessionState::connecting, nullptr },
        { "OpenAI connected", SessionState::connected, "info" },
        { "Disconnected; retrying in 4s", SessionState::retrying, "info" },
        { "Socket closed (1006)", SessionState::disconnected, "info" },
        { "Connection stopped", SessionState::error, "error" },
    };
    for (const auto& c : cases) {
        client->callbacks.on_status(c.message, c.state);
        EXPECT_EQ(m_recorded.status_list().back(),
            std::make_pair(std::string(c.message), std::string(session_state_name(c.state))));
        EXPECT_EQ(m_recorded.log_count(c.message, c.level ? c.level : ""), c.level ? 1 : 0) << c.message;
    }
    client->callbacks.on_error({ ReportKind::plain, "OpenAI: bad request" });
    EXPECT_EQ(
        m_recorded.status_list().back(), std::make_pair(std::string("OpenAI: bad request"), std::string("error")));
    EXPECT_EQ(m_recorded.log_count("OpenAI: bad request", "error"), 1);
}

TEST_F(AppControllerTest, ReportsOfAnEndedSessionAreDropped)
{
    auto& controller = make_controller();
    auto client = go_live(quiet_settings());
    auto microphone = m_services.microphones.at(0);
    auto capture = m_services.captures.at(0);
    auto router = m_services.routers.at(0);
    EXPECT_TRUE(test::stop_and_wait(controller));
    const auto statuses = m_recorded.status_list();
    ASSERT_EQ(statuses.back(), std::make_pair(std::string("Stopped"), std::string("disconnected")));

    // What the stopped services still report, as a client's reader thread does when it ends.
    client->callbacks.on_status("Disconnected", SessionState::disconnected);
    client->callbacks.on_status("OpenAI connected", SessionState::connected);
    client->callbacks.on_error({ ReportKind::plain, "OpenAI: late" });
    client->callbacks.on_session_ready();
    microphone->callbacks.on_level(0.8);
    microphone->callbacks.on_error("マイク警告: input overflow");
    router->on_error("出力エラー");
    capture->callbacks.on_error("画面キャプチャエラー");
    EXPECT_EQ(m_recorded.status_list(), statuses);
    {
        std::lock_guard lock(m_recorded.mutex);
        EXPECT_EQ(m_recorded.levels, std::vector<double> { 0.0 });
    }

    // Nor do they reach the next session.
    go_live(quiet_settings());
    client->callbacks.on_status("Disconnected", SessionState::disconnected);
    microphone->callbacks.on_level(0.8);
    EXPECT_EQ(m_recorded.status_list().back(), std::make_pair(std::string("Live"), std::string("connected")));
    std::lock_guard lock(m_recorded.mutex);
    EXPECT_EQ(m_recorded.levels, std::vector<double> { 0.0 });
}

TEST_F(AppControllerTest, AnOldBudgetStopNeverTouchesANewerSession)
{
    auto& controller = make_controller();
    AppSettings settings;
    settings.budget = { true, "session", 1, 0.01 };
    auto old_client = go_live(settings);
    // The old client is slow to stop, so the budget stop is still under way when the user acts.
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    std::atomic<bool> stopping = false;
    old_client->on_stop = [&] {
        stopping = true;
        std::unique_lock lock(mutex);
        released_changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    };
    old_client->callbacks.on_response_done(
        Json::parse(R"({"output_tokens":1000,"output_token_details":{"audio_tokens":1000}})"));
    ASSERT_TRUE(wait_until([&] { return stopping.load(); }));

    // The user presses Stop, raises the limit and starts again.
    AppSettings raised = settings;
    raised.budget.limit_usd = 100.0;
    std::thread user([&] {
        controller.stop();
        controller.start(raised);
    });
    // Before the old stop goes on, give a start that does not wait for it the time to run.
    (void)wait_until([&] { return m_services.client(1) != nullptr; }, 1.0);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_changed.notify_all();
    user.join();
    ASSERT_TRUE(wait_until([&] { return m_services.client(1) != nullptr; }));
    m_services.client(1)->callbacks.on_session_ready();

    EXPECT_TRUE(controller.is_running());
    EXPECT_EQ(m_services.log->count("client.stop"), 1);
    EXPECT_EQ(m_recorded.status_list().back(), std::make_pair(std::string("Live"), std::string("connected")));
    EXPECT_EQ(m_recorded.status_list().size(), 6u); // Connecting, Live, Stopping, budget, Connecting, Live
    // The new session's budget window is still open.
    std::string ledger_text;
    ASSERT_TRUE(read_whole_file(m_root / "budget_usage.json", ledger_text));
    EXPECT_NE(Json::parse(ledger_text)["active_session_id"].get<std::string>(), "");
    EXPECT_TRUE(test::stop_and_wait(controller));
    EXPECT_EQ(m_recorded.status_list().back(), std::make_pair(std::string("Stopped"), std::string("disconnected")));
}

TEST_F(AppControllerTest, OutputVolumeBeforeASessionDoesNothing)
{
    auto& controller = make_controller();
    controller.set_output_volume(AudioOutput::monitor, 0.3);
    controller.set_ai_audio_enabled(false);
    EXPECT_TRUE(m_services.routers.empty());
    EXPECT_DOUBLE_EQ(controller.settings().audio.monitor_volume, 0.9);
    EXPECT_FALSE(controller.settings().audio.ai_audio_enabled);
}

TEST_F(AppControllerTest, TenMinutesOfTranscribedMicrophoneAreBilledWithTheTokens)
{
    auto& controller = make_controller();
    auto client = go_live(quiet_settings());
    auto microphone = m_services.microphones.at(0);
    // Ten minutes of 40 ms blocks at 24 kHz, delivered as fast as the test can.
    const std::string block(1920, '\0');
    for (int i = 0; i < 15000; ++i) {
        microphone->callbacks.on_audio(block);
    }
    client->callbacks.on_response_done(Json::parse(R"({"input_tokens":12000,
        "input_token_details":{"audio_tokens":8000,"image_tokens":2000},
        "output_tokens":3000,"output_token_details":{"audio_tokens":2500}})"));

    const double tokens_usd = (8000 * 10.0 + 2500 * 20.0 + 2000 * 0.8 + 2000 * 0.6 + 500 * 2.4) / 1000000.0;
    const double expected_usd = 10 * 0.003 + tokens_usd;
    const double estimate = controller.stats_snapshot().value("estimated_cost_usd").toDouble();
    EXPECT_NEAR(estimate, expected_usd, 1e-9);
    EXPECT_EQ(std::lround(estimate * 100), std::lround(expected_usd * 100)) << "to the cent";

    // The reply's line carries everything billed since the session began, and its tokens.
    char line[96];
    std::snprintf(line, sizeof line, "Reply cost \u2248 $%.4f \u00b7 tokens in 12000 / out 3000", expected_usd);
    EXPECT_EQ(m_recorded.log_count(line, "info"), 1) << line;
    client->callbacks.on_response_done(Json::parse(R"({"input_tokens":0,"output_tokens":1000,
        "output_token_details":{"audio_tokens":1000}})"));
    EXPECT_EQ(m_recorded.log_count("Reply cost \u2248 $0.0200 \u00b7 tokens in 0 / out 1000", "info"), 1);
}

TEST_F(AppControllerTest, TranscriptionPriceOfZeroLeavesOnlyTheTokens)
{
    auto& controller = make_controller();
    AppSettings settings = quiet_settings();
    settings.pricing.transcription_per_minute = 0.0;
    go_live(settings);
    for (int i = 0; i < 1500; ++i) {
        m_services.microphones.at(0)->callbacks.on_audio(std::string(1920, '\0'));
    }
    EXPECT_DOUBLE_EQ(controller.estimated_cost_usd(), 0.0);
}

TEST_F(AppControllerTest, LookNowCommentsOnTheNextFreshFrameWhateverTheGateSays)
{
    auto& controller = make_controller();
    AppSettings settings = quiet_settings();
    settings.ai.proactive_enabled = false; // the gate alone would never ask for a comment
    auto client = go_live(settings);
    auto capture = m_services.captures.at(0);

    CaptureFrame fresh = frame_with(0.01, 0, false);
    fresh.event = "fresh_observation";
    capture->callbacks.on_frame(fresh); // not asked for: only sent
    EXPECT_TRUE(client->proactive_contexts.empty());

    controller.look_now();
    EXPECT_EQ(m_services.log->count("capture.request_snapshot"), 1);
    capture->callbacks.on_frame(frame_with(0.01, 0, false)); // an ordinary change is not the look
    EXPECT_TRUE(client->proactive_contexts.empty());
    capture->callbacks.on_frame(fresh);
    ASSERT_EQ(client->proactive_contexts.size(), 1u);
    EXPECT_EQ(client->proactive_contexts[0].rfind("プレイヤーが「今の画面を見て」と頼みました。", 0), 0u);
    EXPECT_EQ(client->images.size(), 3u);
    capture->callbacks.on_frame(fresh); // the look was answered once
    EXPECT_EQ(client->proactive_contexts.size(), 1u);

    EXPECT_TRUE(test::stop_and_wait(controller));
    controller.look_now(); // no session: nothing happens
    EXPECT_EQ(m_services.log->count("capture.request_snapshot"), 1);
}

TEST_F(AppControllerTest, ViewerCommentsGoOutOnlyWhenTheGateAllows)
{
    const std::string batch = "視聴者のコメント:\nAki: ナイス\n";
    auto& controller = make_controller();
    EXPECT_FALSE(controller.offer_viewer_comments(batch)) << "no session";

    auto client = go_live(quiet_settings());
    EXPECT_TRUE(controller.offer_viewer_comments(batch));
    EXPECT_EQ(client->viewer_comments, std::vector<std::string> { batch });
    EXPECT_EQ(controller.stats_snapshot().value("proactive_last_minute").toInt(), 1)
        << "counted as a proactive comment";
    EXPECT_FALSE(controller.offer_viewer_comments(batch)) << "the companion has just been asked";
    EXPECT_TRUE(test::stop_and_wait(controller));

    // The player is speaking: chat waits.
    client = go_live(quiet_settings());
    client->callbacks.on_user_speech_started();
    EXPECT_FALSE(controller.offer_viewer_comments(batch));
    EXPECT_TRUE(client->viewer_comments.empty());
    EXPECT_TRUE(test::stop_and_wait(controller));
    EXPECT_FALSE(controller.offer_viewer_comments(batch));
}

TEST_F(AppControllerTest, SubtitleSignalsFollowTheReply)
{
    auto& controller = make_controller();
    auto client = go_live(quiet_settings());
    std::vector<std::string> events;
    QObject::connect(&controller, &AppController::assistant_reply_started, [&] { events.emplace_back("started"); });
    QObject::connect(&controller, &AppController::assistant_transcript_delta,
        [&](const QString& text) { events.push_back("delta " + text.toStdString()); });
    QObject::connect(&controller, &AppController::assistant_reply_cut, [&] { events.emplace_back("cut"); });
    client->callbacks.on_response_started(false);
    client->callbacks.on_assistant_transcript_delta("ナイス");
    client->callbacks.on_user_speech_started();
    EXPECT_EQ(events, (std::vector<std::string> { "started", "delta ナイス", "cut" }));
}

} // namespace
} // namespace brivane
