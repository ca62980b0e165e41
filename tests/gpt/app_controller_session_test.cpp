// Whole GPT sessions on real parts: the fake Realtime server over TLS, the test audio server
// (PulseAudio with the null sink monitor_out and the sine source test_mic as defaults) and the X
// display of the test environment. Run through scripts/test-env.sh; skipped without it.

#include "gpt/app_controller.h"

#include "common/atomic_file.h"
#include "controller/session_fakes.h"
#include "support/devices/pulse_recorder.h"
#include "support/devices/screen_painter.h"
#include "support/fake_realtime_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QString>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace brivane {
namespace {

using test::FakeRealtimeServer;

constexpr double WAIT_SECONDS = 15.0;

using test::wait_until;

// The names of this process's threads.
std::multiset<std::string> thread_names()
{
    std::multiset<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(tasks);
    return names;
}

bool is_session_thread(const std::string& name)
{
    for (const char* prefix : { "realtime-", "screen-capture", "audio-output" }) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

std::string tone_pcm(double seconds, double frequency_hz, int amplitude)
{
    const auto samples = static_cast<std::size_t>(seconds * 24000);
    std::string pcm(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        const auto value = static_cast<std::int16_t>(amplitude * std::sin(2.0 * M_PI * frequency_hz * i / 24000.0));
        std::memcpy(pcm.data() + 2 * i, &value, 2);
    }
    return pcm;
}

struct Signals {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> statuses;
    std::vector<std::string> logs;

    void connect_to(AppController& controller)
    {
        QObject::connect(
            &controller, &AppController::status_changed, [this](const QString& m, SessionState s, ReportKind) {
                std::lock_guard lock(mutex);
                statuses.emplace_back(m.toStdString(), session_state_name(s));
            });
        QObject::connect(&controller, &AppController::log_emitted, [this](const QString& line, const QString&) {
            std::lock_guard lock(mutex);
            logs.push_back(line.mid(10).toStdString());
        });
    }
    int status_count(const std::string& message, const std::string& state)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(statuses.begin(), statuses.end(), std::make_pair(message, state)));
    }
    int log_count(const std::string& prefix)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(
            std::count_if(logs.begin(), logs.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; }));
    }
    std::pair<std::string, std::string> first_status()
    {
        std::lock_guard lock(mutex);
        return statuses.empty() ? std::pair<std::string, std::string> {} : statuses.front();
    }
};

class AppControllerSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the X display and audio server of scripts/test-env.sh";
        }
        test::ensure_core_application();
        test::trust_test_ca();
        ASSERT_TRUE(m_server.start());
        setenv(RealtimeClient::URL_OVERRIDE_VARIABLE, m_server.base_url().c_str(), 1);
        setenv("OPENAI_API_KEY", "sk-test-session-key-0123456789", 1);
        m_root = std::filesystem::temp_directory_path()
            / ("brivane-gpt-session-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        m_store = std::make_unique<ConfigStore>(m_root);
        ASSERT_TRUE(m_painter.open());
        m_painter.fill(0x202020); // dark, but a picture: an entirely black screen is never sent
    }
    void TearDown() override
    {
        m_server.stop();
        unsetenv(RealtimeClient::URL_OVERRIDE_VARIABLE);
        std::filesystem::remove_all(m_root);
    }

    static AppSettings session_settings()
    {
        AppSettings settings;
        settings.capture.interval_seconds = 0.5;
        // Let a notable change be commented on at once.
        settings.ai.minimum_speech_interval = 1.0;
        settings.ai.comment_frequency = 5.0;
        settings.budget = { true, "session", 1, 100.0 };
        return settings;
    }

    FakeRealtimeServer m_server;
    std::filesystem::path m_root;
    std::unique_ptr<ConfigStore> m_store;
    test::ScreenPainter m_painter;
};

TEST_F(AppControllerSessionTest, ALiveSessionCarriesVoiceScreenAndUsage)
{
    const std::string reply = tone_pcm(4.0, 440.0, 12000);
    m_server.set_reply("画面が変わったね！", reply);
    test::PulseRecorder recorder("monitor_out.monitor");
    ASSERT_TRUE(recorder.start());

    Signals reports;
    AppController controller(*m_store);
    reports.connect_to(controller);
    controller.start(session_settings());

    EXPECT_EQ(reports.first_status(), std::make_pair(std::string("Connecting…"), std::string("connecting")));
    ASSERT_TRUE(wait_until([&] { return reports.status_count("Live", "connected") == 1; }));
    EXPECT_EQ(reports.log_count("Microphone started"), 1);

    // The sine source reaches the server as appended audio.
    ASSERT_TRUE(m_server.wait_for_audio_bytes(1920 * 10, WAIT_SECONDS));
    const auto appends = m_server.received_of_type("input_audio_buffer.append");
    ASSERT_FALSE(appends.empty());
    EXPECT_EQ(
        QByteArray::fromBase64(QByteArray::fromStdString(appends.front()["audio"].get<std::string>())).size(), 1920);

    // The first frame goes out with the memo, and asks for no comment.
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.create", 1, WAIT_SECONDS));
    const Json first_image = m_server.received_of_type("conversation.item.create").front();
    EXPECT_EQ(first_image["item"]["content"][0]["type"], "input_image");
    EXPECT_NE(first_image["item"]["content"][1]["text"].get<std::string>().find("セッションメモ:"), std::string::npos);
    EXPECT_TRUE(m_server.received_of_type("response.create").empty());

    // A notable change: the image goes out with the change in the memo, then a proactive request.
    m_painter.fill(0xffffff);
    ASSERT_TRUE(m_server.wait_for_received("response.create", 1, WAIT_SECONDS));
    const auto images = m_server.received_of_type("conversation.item.create");
    ASSERT_GE(images.size(), 2u);
    EXPECT_NE(
        images[1]["item"]["content"][1]["text"].get<std::string>().find("[screen] ゲーム画面に大きな変化がありました"),
        std::string::npos);
    const Json request = m_server.received_of_type("response.create").front();
    EXPECT_EQ(request["response"]["metadata"]["source"], "proactive");
    // The line is written once the request has been handed to the connection, which may be after
    // the service has it.
    EXPECT_TRUE(wait_until([&] { return reports.log_count("AI proactive comment triggered") == 1; }));

    // The reply plays on monitor_out; speaking over it truncates it at the played time.
    ASSERT_TRUE(wait_until([&] { return recorder.loudest_rms() > 2000.0; }))
        << "no model voice on monitor_out: " << recorder.loudest_rms();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(m_server.send_event(
        { { "type", "input_audio_buffer.speech_started" }, { "audio_start_ms", 1000 }, { "item_id", "item_user_1" } }));
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.truncate", 1, WAIT_SECONDS));
    const Json truncate = m_server.received_of_type("conversation.item.truncate").front();
    EXPECT_EQ(truncate["content_index"], 0);
    // The cut is where the voice stopped: as much as the recording holds once the device has
    // played out what it took, within a device buffer or so.
    ASSERT_TRUE(wait_until([&] { return recorder.quiet_tail_ms() >= 500; }));
    const std::int64_t heard_ms = recorder.loud_ms();
    EXPECT_GT(heard_ms, 0);
    EXPECT_NEAR(truncate["audio_end_ms"].get<int>(), static_cast<double>(heard_ms), 150.0);
    EXPECT_EQ(reports.log_count("User speech detected"), 1);

    // The reply's usage makes a cost that reaches the ledger.
    ASSERT_TRUE(wait_until([&] { return controller.stats_snapshot().value("estimated_cost_usd").toDouble() > 0.0; }));
    ASSERT_TRUE(wait_until([&] {
        std::string text;
        return read_whole_file(m_root / "budget_usage.json", text)
            && Json::parse(text, nullptr, false).value("total_usd", 0.0) > 0.0;
    }));
    const QVariantMap stats = controller.stats_snapshot();
    EXPECT_GE(stats.value("images_sent").toInt(), 2);
    EXPECT_EQ(stats.value("proactive_last_minute").toInt(), 1);
    EXPECT_EQ(stats.value("user_utterances").toInt(), 1);

    EXPECT_TRUE(test::stop_and_wait(controller));
    EXPECT_EQ(reports.status_count("Stopped", "disconnected"), 1);
    for (const auto& name : thread_names()) {
        EXPECT_FALSE(is_session_thread(name)) << name;
    }
}

TEST_F(AppControllerSessionTest, ReachingTheLimitStopsTheSessionOnce)
{
    Signals reports;
    AppController controller(*m_store);
    reports.connect_to(controller);
    AppSettings settings = session_settings();
    settings.budget = { true, "session", 1, 0.01 };
    // Every sent image is estimated at $0.10; the microphone's transcription is left out of it.
    settings.pricing.image_token_estimate_per_frame = 100000;
    settings.pricing.image_input_per_million = 1.0;
    settings.pricing.transcription_per_minute = 0.0;
    controller.start(settings);

    ASSERT_TRUE(wait_until([&] { return reports.status_count("料金の上限に達しました", "budget") == 1; }));
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(reports.log_count("料金上限に達したため停止します: $0.100 / $0.01"), 1);
    EXPECT_EQ(reports.status_count("Stopped", "disconnected"), 0);
    EXPECT_EQ(m_server.received_of_type("conversation.item.create").size(), 1u);
    EXPECT_TRUE(m_server.received_of_type("response.create").empty());
    std::string ledger;
    ASSERT_TRUE(read_whole_file(m_root / "budget_usage.json", ledger));
    EXPECT_NEAR(Json::parse(ledger)["total_usd"].get<double>(), 0.1, 1e-9);
    EXPECT_EQ(Json::parse(ledger)["active_session_id"], "");
    // Nothing happens twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reports.log_count("料金上限に達したため停止します"), 1);
    EXPECT_EQ(reports.status_count("料金の上限に達しました", "budget"), 1);
}

// A stop that lands while the session-ready step starts the real services outside the lock: the
// stop has emptied the session's slots, and the step must find the session ended rather than put
// what it has just started into them (its re-checks after each service), or the microphone or the
// capture thread runs on with no session until the next stop. Each stage is one session, the stop
// placed there for certain (the step waits until the stop has begun), and nothing of it may be
// left running once its stop has returned; the first two stop a live session and one still
// connecting.
TEST_F(AppControllerSessionTest, RepeatedStartAndStopLeavesNoThreadBehind)
{
    enum Stage { AfterLive, BeforeReady, RouterStart, MicrophoneStart, CaptureMade, CaptureStart, StageCount };
    std::atomic<int> stage = AfterLive;
    std::atomic<bool> stop_wanted = false;
    AppController* controller_ptr = nullptr;

    // Asks the test thread for a stop and waits until it has begun (the session then no longer
    // runs), as a user pressing "stop" at exactly this moment would.
    const auto stop_here = [&](Stage here) {
        if (stage != here) {
            return;
        }
        stop_wanted = true;
        wait_until([&] { return !controller_ptr->is_running(); }, 5.0);
    };

    AppControllerServices real = real_app_controller_services();
    AppControllerServices services = real;
    services.make_audio_router = [&](TextCallback on_error) {
        struct Router final : SessionAudioRouter {
            std::shared_ptr<SessionAudioRouter> inner;
            std::function<void()> hook;
            bool start(const AudioOutputsRequest& outputs) override
            {
                hook();
                return inner->start(outputs);
            }
            void stop() override { inner->stop(); }
            void write(const std::string& pcm) override { inner->write(pcm); }
            void begin_response() override { inner->begin_response(); }
            void finish_response() override { inner->finish_response(); }
            int interrupt() override { return inner->interrupt(); }
            void set_enabled(bool enabled) override { inner->set_enabled(enabled); }
            void set_volume(AudioOutput output, double volume) override { inner->set_volume(output, volume); }
            bool is_playing() const override { return inner->is_playing(); }
        };
        auto router = std::make_shared<Router>();
        router->inner = real.make_audio_router(std::move(on_error));
        router->hook = [&] { stop_here(RouterStart); };
        return router;
    };
    services.make_microphone = [&](const std::string& device_id, MicrophoneCallbacks callbacks) {
        struct Microphone final : SessionMicrophone {
            std::shared_ptr<SessionMicrophone> inner;
            std::function<void()> hook;
            bool start(std::string& error_text) override
            {
                hook();
                return inner->start(error_text);
            }
            void stop() override { inner->stop(); }
            void set_enabled(bool enabled) override { inner->set_enabled(enabled); }
        };
        auto microphone = std::make_shared<Microphone>();
        microphone->inner = real.make_microphone(device_id, std::move(callbacks));
        microphone->hook = [&] { stop_here(MicrophoneStart); };
        return microphone;
    };
    services.make_screen_capture = [&](const ScreenCaptureOptions& options, ScreenCaptureCallbacks callbacks) {
        stop_here(CaptureMade);
        struct Capture final : SessionScreenCapture {
            std::shared_ptr<SessionScreenCapture> inner;
            std::function<void()> hook;
            void start() override
            {
                hook();
                inner->start();
            }
            void stop() override { inner->stop(); }
            bool is_running() const override { return inner->is_running(); }
            void request_snapshot() override { inner->request_snapshot(); }
        };
        auto capture = std::make_shared<Capture>();
        capture->inner = real.make_screen_capture(options, std::move(callbacks));
        capture->hook = [&] { stop_here(CaptureStart); };
        return capture;
    };

    Signals reports;
    AppController controller(*m_store, services);
    controller_ptr = &controller;
    reports.connect_to(controller);
    AppSettings settings = session_settings();
    settings.ai.proactive_enabled = false;

    // One session first, so that what the libraries start once per process is counted in.
    controller.start(settings);
    ASSERT_TRUE(wait_until([&] { return reports.status_count("Live", "connected") == 1; }));
    EXPECT_TRUE(test::stop_and_wait(controller));
    const std::size_t threads_before = thread_names().size();

    for (int round = 0; round < StageCount; ++round) {
        SCOPED_TRACE(round);
        stage = round;
        stop_wanted = false;
        const int live_before = reports.status_count("Live", "connected");
        controller.start(settings);
        ASSERT_TRUE(controller.is_running());
        switch (stage) {
        case AfterLive:
            ASSERT_TRUE(wait_until([&] { return reports.status_count("Live", "connected") > live_before; }));
            break;
        case BeforeReady:
            break;
        default:
            ASSERT_TRUE(wait_until([&] { return stop_wanted.load(); }));
            break;
        }
        EXPECT_TRUE(test::stop_and_wait(controller));
        EXPECT_FALSE(controller.is_running());

        // Every session's threads end: the client's, the outputs', the capture thread.
        EXPECT_TRUE(wait_until([&] {
            const auto names = thread_names();
            return std::none_of(names.begin(), names.end(), is_session_thread) && names.size() <= threads_before;
        })) << "threads before: "
            << threads_before << ", after: " << thread_names().size();
        for (const auto& name : thread_names()) {
            EXPECT_FALSE(is_session_thread(name)) << name;
        }
    }
    EXPECT_EQ(reports.status_count("Stopped", "disconnected"), StageCount + 1);
}

} // namespace
} // namespace brivane
