// Whole GPT sessions on real parts: the fake Realtime server over TLS, the test audio server
// (PulseAudio with the null sink monitor_out and the sine source test_mic as defaults) and the X
// display of the test environment. Run through scripts/test-env.sh; skipped without it.

#include "gpt/app_controller.h"

#include "common/atomic_file.h"
#include "support/fake_realtime_server.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>

#include <dirent.h>
#include <unistd.h>
#include <xcb/xcb.h>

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

template <typename Predicate> bool wait_until(Predicate predicate, double seconds = WAIT_SECONDS)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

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
    for (const char* prefix : { "realtime-", "screen-capture", "audio-output", "budget-stop" }) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A borderless window over the whole screen, filled with one colour at a time.
class ScreenPainter {
public:
    bool open()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection) != 0) {
            return false;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_width = screen->width_in_pixels;
        m_height = screen->height_in_pixels;
        m_window = xcb_generate_id(m_connection);
        const std::uint32_t values[] = { screen->black_pixel, 1 };
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, m_width, m_height, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(m_connection, m_window);
        m_gc = xcb_generate_id(m_connection);
        xcb_create_gc(m_connection, m_gc, m_window, 0, nullptr);
        fill(0x000000);
        return true;
    }
    ~ScreenPainter()
    {
        if (m_connection != nullptr) {
            xcb_disconnect(m_connection);
        }
    }
    void fill(std::uint32_t rgb)
    {
        xcb_change_gc(m_connection, m_gc, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t everything { 0, 0, m_width, m_height };
        xcb_poly_fill_rectangle(m_connection, m_window, m_gc, 1, &everything);
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

private:
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
    xcb_gcontext_t m_gc = 0;
    std::uint16_t m_width = 0;
    std::uint16_t m_height = 0;
};

// Records what plays on monitor_out (its monitor source) into a file, 24 kHz mono.
class MonitorRecorder {
public:
    explicit MonitorRecorder(std::filesystem::path file)
        : m_file(std::move(file))
    {
    }
    ~MonitorRecorder() { stop(); }
    bool start()
    {
        m_process.setStandardOutputFile(QString::fromStdString(m_file.string()));
        m_process.start(QStringLiteral("parec"),
            { QStringLiteral("--device=monitor_out.monitor"), QStringLiteral("--format=s16le"),
                QStringLiteral("--rate=24000"), QStringLiteral("--channels=1"), QStringLiteral("--raw"),
                QStringLiteral("--latency-msec=20") });
        return m_process.waitForStarted(5000);
    }
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished(5000);
        }
    }
    // The loudest 100 ms window's RMS of what was recorded so far.
    double loudest_rms() const
    {
        std::string bytes;
        if (!read_whole_file(m_file, bytes)) {
            return 0.0;
        }
        const std::size_t samples = bytes.size() / 2;
        const std::size_t window = 2400;
        double loudest = 0.0;
        for (std::size_t start = 0; start + window <= samples; start += window) {
            double sum = 0.0;
            for (std::size_t i = start; i < start + window; ++i) {
                std::int16_t sample = 0;
                std::memcpy(&sample, bytes.data() + 2 * i, 2);
                sum += static_cast<double>(sample) * sample;
            }
            loudest = std::max(loudest, std::sqrt(sum / window));
        }
        return loudest;
    }

private:
    std::filesystem::path m_file;
    QProcess m_process;
};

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
        QObject::connect(&controller, &AppController::status_changed, [this](const QString& m, const QString& s) {
            std::lock_guard lock(mutex);
            statuses.emplace_back(m.toStdString(), s.toStdString());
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
    ScreenPainter m_painter;
};

TEST_F(AppControllerSessionTest, ALiveSessionCarriesVoiceScreenAndUsage)
{
    const std::string reply = tone_pcm(4.0, 440.0, 12000);
    m_server.set_reply("画面が変わったね！", reply);
    MonitorRecorder recorder(m_root / "monitor_out.raw");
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
    EXPECT_EQ(reports.log_count("AI proactive comment triggered"), 1);

    // The reply plays on monitor_out; speaking over it truncates it at the played time.
    ASSERT_TRUE(wait_until([&] { return recorder.loudest_rms() > 2000.0; }))
        << "no model voice on monitor_out: " << recorder.loudest_rms();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(m_server.send_event(
        { { "type", "input_audio_buffer.speech_started" }, { "audio_start_ms", 1000 }, { "item_id", "item_user_1" } }));
    ASSERT_TRUE(m_server.wait_for_received("conversation.item.truncate", 1, WAIT_SECONDS));
    const Json truncate = m_server.received_of_type("conversation.item.truncate").front();
    EXPECT_EQ(truncate["content_index"], 0);
    EXPECT_GT(truncate["audio_end_ms"].get<int>(), 0);
    EXPECT_LT(truncate["audio_end_ms"].get<int>(), 4000);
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

    controller.stop();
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

// Starts and stops 50 sessions in a row, the stop landing before the session is ready and at
// every step of making it ready. Nothing of any session may be left running afterwards.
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
            void set_volume(const std::string& output, double volume) override { inner->set_volume(output, volume); }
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
    controller.stop();
    const std::size_t threads_before = thread_names().size();

    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        stage = round % StageCount;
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
        controller.stop();
        EXPECT_FALSE(controller.is_running());
    }
    EXPECT_EQ(reports.status_count("Stopped", "disconnected"), 51);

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

} // namespace
} // namespace brivane
