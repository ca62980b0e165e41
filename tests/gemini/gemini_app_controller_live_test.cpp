// The Gemini session controller with its real services: the Live client over TLS to the fake Live
// server, the microphone and the router on the test audio server, the capture worker on the test
// X display. Runs through scripts/test-env.sh; skips without a display or an audio server.

#include "gemini/gemini_app_controller.h"

#include "audio/device_manager.h"
#include "controller/service_factories.h"
#include "support/fake_live_server.h"
#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brivane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using test::FakeLiveServer;
using test::LiveJson;
using test::LiveReply;

double now_seconds()
{
    return monotonic_seconds();
}

template <typename Predicate> bool wait_until(Predicate predicate, double seconds = 10.0)
{
    const double deadline = now_seconds() + seconds;
    while (!predicate()) {
        if (now_seconds() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::size_t thread_count()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

std::string device_named(std::string_view name, std::string_view kind)
{
    for (const AudioDevice& device : DeviceManager::list_devices()) {
        if (device.name == name && device.kind == kind) {
            return device.id;
        }
    }
    return {};
}

// The audio tests of every process take this lock around their use of the test devices, so that
// a recording holds only what this test played.
class AudioDeviceLock {
public:
    AudioDeviceLock()
    {
        const char* folder = std::getenv("BRIVANE_TEST_TMP");
        const std::string path
            = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") + "/brivane-audio.lock";
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_EX);
        }
    }
    ~AudioDeviceLock()
    {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    AudioDeviceLock(const AudioDeviceLock&) = delete;
    AudioDeviceLock& operator=(const AudioDeviceLock&) = delete;

private:
    int m_fd = -1;
};

// Records a PulseAudio source (mono, 24 kHz) with parec and keeps, per block, the loudness and
// when it arrived.
class Recorder {
public:
    explicit Recorder(std::string source)
        : m_source(std::move(source))
    {
    }
    ~Recorder() { stop(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool start()
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string device = "--device=" + m_source;
        const char* argv[] = { "parec", device.c_str(), "--raw", "--format=s16le", "--rate=24000", "--channels=1",
            "--latency-msec=10", nullptr };
        const int result = posix_spawnp(&m_pid, "parec", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (result != 0) {
            ::close(fds[0]);
            m_pid = -1;
            return false;
        }
        m_fd = fds[0];
        m_reader = std::thread([this] {
            char buffer[4800];
            for (;;) {
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n <= 0) {
                    return;
                }
                double sum = 0.0;
                const auto samples = static_cast<std::size_t>(n) / 2;
                for (std::size_t i = 0; i < samples; ++i) {
                    std::int16_t sample = 0;
                    std::memcpy(&sample, buffer + i * 2, 2);
                    sum += static_cast<double>(sample) * sample;
                }
                std::lock_guard lock(m_mutex);
                m_blocks.push_back({ now_seconds(), samples ? std::sqrt(sum / samples) : 0.0 });
            }
        });
        return true;
    }

    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // The loudest block that arrived after `since`.
    double loudest_after(double since) const
    {
        std::lock_guard lock(m_mutex);
        double loudest = 0.0;
        for (const auto& block : m_blocks) {
            if (block.time > since) {
                loudest = std::max(loudest, block.rms);
            }
        }
        return loudest;
    }

private:
    struct Block {
        double time;
        double rms;
    };
    const std::string m_source;
    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::vector<Block> m_blocks;
};

struct Recorded {
    std::mutex mutex;
    Pairs statuses;
    Pairs logs;
    Pairs transcripts;

    void connect_to(GeminiAppController& controller)
    {
        QObject::connect(&controller, &GeminiAppController::status_changed, [this](const QString& m, const QString& s) {
            std::lock_guard lock(mutex);
            statuses.emplace_back(m.toStdString(), s.toStdString());
        });
        QObject::connect(
            &controller, &GeminiAppController::log_emitted, [this](const QString& line, const QString& level) {
                std::lock_guard lock(mutex);
                logs.emplace_back(line.mid(10).toStdString(), level.toStdString());
            });
        QObject::connect(
            &controller, &GeminiAppController::transcript_changed, [this](const QString& r, const QString& t) {
                std::lock_guard lock(mutex);
                transcripts.emplace_back(r.toStdString(), t.toStdString());
            });
    }
    int status_count(const std::string& message, const std::string& state)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(statuses.begin(), statuses.end(), std::make_pair(message, state)));
    }
    int log_count(const std::string& message, const std::string& level = "")
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(logs.begin(), logs.end(),
            [&](const auto& entry) { return entry.first == message && (level.empty() || entry.second == level); }));
    }
    bool has_log_starting(const std::string& prefix)
    {
        std::lock_guard lock(mutex);
        return std::any_of(
            logs.begin(), logs.end(), [&](const auto& entry) { return entry.first.starts_with(prefix); });
    }
    bool has_transcript(const std::string& role, const std::string& text)
    {
        std::lock_guard lock(mutex);
        return std::find(transcripts.begin(), transcripts.end(), std::make_pair(role, text)) != transcripts.end();
    }
    Pairs status_list()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        statuses.clear();
        logs.clear();
        transcripts.clear();
    }
};

// The real capture worker, with every frame it delivers noted on the way to the controller.
struct CaptureTap {
    std::mutex mutex;
    std::vector<std::string> events;

    ScreenCaptureFactory wrap(ScreenCaptureFactory real)
    {
        return [this, real = std::move(real)](const ScreenCaptureOptions& options, ScreenCaptureCallbacks callbacks) {
            auto on_frame = std::move(callbacks.on_frame);
            callbacks.on_frame = [this, on_frame](const CaptureFrame& frame) {
                {
                    std::lock_guard lock(mutex);
                    events.push_back(frame.event);
                }
                on_frame(frame);
            };
            return real(options, std::move(callbacks));
        };
    }
    int count(const std::string& event)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    std::size_t total()
    {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

bool has_video(const LiveJson& input)
{
    return input.contains("video");
}

class GeminiAppControllerLiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        const char* pulse = std::getenv("PULSE_SERVER");
        if (display == nullptr || display[0] == '\0' || pulse == nullptr || pulse[0] == '\0') {
            GTEST_SKIP() << "no X display or audio server: run the tests through scripts/test-env.sh";
        }
        test::ensure_core_application();
        test::trust_test_ca();
        ASSERT_TRUE(m_server.start());
        ::setenv(GeminiLiveClient::ENDPOINT_OVERRIDE_VARIABLE, m_server.base_url().c_str(), 1);
        ::setenv("GEMINI_API_KEY", "AIzaLiveControllerTestKey", 1);
        m_root = std::filesystem::temp_directory_path()
            / ("brivane-gemini-live-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        m_store = std::make_unique<GeminiConfigStore>(m_root);
        m_monitor_out = device_named("monitor_out", "output");
        m_test_mic = device_named("test_mic", "input");
        ASSERT_FALSE(m_monitor_out.empty());
        ASSERT_FALSE(m_test_mic.empty());
    }

    void TearDown() override
    {
        m_controller.reset();
        m_server.stop();
        ::unsetenv("GEMINI_API_KEY");
        std::filesystem::remove_all(m_root);
    }

    GeminiAppController& make_controller()
    {
        GeminiAppControllerServices services = real_gemini_app_controller_services();
        services.make_screen_capture = m_capture_tap.wrap(services.make_screen_capture);
        m_controller = std::make_unique<GeminiAppController>(*m_store, std::move(services));
        m_recorded.connect_to(*m_controller);
        return *m_controller;
    }

    GeminiSettings live_settings() const
    {
        GeminiSettings settings;
        settings.ai.model = "gemini-test-live";
        settings.ai.minimum_speech_interval = 1.0;
        settings.ai.comment_frequency = 5.0;
        settings.ai.max_proactive_per_minute = 60;
        settings.audio.microphone_device = m_test_mic;
        settings.audio.monitor_output_device = m_monitor_out;
        settings.capture.interval_seconds = 0.5;
        settings.budget.enabled = false;
        return settings;
    }

    bool wait_live(int sessions = 1)
    {
        return wait_until([&] { return m_recorded.status_count("Gemini Live", "connected") >= sessions; });
    }

    std::vector<LiveJson> video_inputs() const
    {
        std::vector<LiveJson> result;
        for (const auto& input : m_server.realtime_inputs()) {
            if (has_video(input)) {
                result.push_back(input);
            }
        }
        return result;
    }

    bool text_input_received(const std::string& text) const
    {
        for (const auto& input : m_server.realtime_inputs()) {
            if (!has_video(input) && input.contains("text") && input["text"] == text) {
                return true;
            }
        }
        return false;
    }

    FakeLiveServer m_server;
    std::filesystem::path m_root;
    std::unique_ptr<GeminiConfigStore> m_store;
    std::string m_monitor_out;
    std::string m_test_mic;
    CaptureTap m_capture_tap;
    Recorded m_recorded;
    std::unique_ptr<GeminiAppController> m_controller;
};

TEST_F(GeminiAppControllerLiveTest, SessionWithVoiceScreenAndTypedText)
{
    AudioDeviceLock audio_lock;
    Recorder monitor("monitor_out.monitor");
    ASSERT_TRUE(monitor.start());
    auto& controller = make_controller();
    controller.start(live_settings());
    ASSERT_TRUE(wait_live());
    const Pairs statuses = m_recorded.status_list();
    EXPECT_EQ(statuses.front(), std::make_pair(std::string("Geminiへ接続中…"), std::string("connecting")));

    // The first frame goes out at once as a companion check: image and instruction together.
    ASSERT_TRUE(wait_until([&] { return !video_inputs().empty(); }));
    const LiveJson first = video_inputs().front();
    EXPECT_EQ(first["video"]["mimeType"], "image/jpeg");
    ASSERT_TRUE(first.contains("text"));
    EXPECT_TRUE(wait_until([&] {
        return m_recorded.log_count("Gemini proactive comment triggered (periodic companion check)", "info") == 1;
    }));

    // Microphone audio streams at 16 kHz in 40 ms blocks.
    ASSERT_TRUE(m_server.wait_for_audio_chunks(5, 10.0));
    EXPECT_EQ(m_server.audio_chunks().front().size(), 1280u);
    for (const auto& input : m_server.realtime_inputs()) {
        if (input.contains("audio")) {
            EXPECT_EQ(input["audio"]["mimeType"], "audio/pcm;rate=16000");
            break;
        }
    }

    // The model answers the check; its voice plays on monitor_out, and a frame that arrives
    // meanwhile is held until the voice has gone quiet.
    const double reply_sent = now_seconds();
    LiveReply reply;
    reply.transcript = "いい景色だね！";
    reply.audio_ms = 2000;
    ASSERT_TRUE(m_server.send_reply(reply));
    ASSERT_TRUE(wait_until([&] { return monitor.loudest_after(reply_sent) > 500.0; }, 5.0))
        << "no model voice on monitor_out";
    const std::size_t images_before = video_inputs().size();
    controller.send_text_message("今の聞こえた？");
    EXPECT_EQ(m_recorded.log_count("Geminiの音声を再生中のため、文字入力を少し待ちます。", "warning"), 1);

    ASSERT_TRUE(wait_until([&] { return m_recorded.has_transcript("assistant", "いい景色だね！"); }));
    // A fresh look follows the reply.
    ASSERT_TRUE(wait_until([&] { return m_capture_tap.count("fresh_observation") >= 1; }, 5.0));
    // Nothing went to the model while the voice played.
    EXPECT_EQ(video_inputs().size(), images_before);

    // Once the voice is over a typed message goes out and counts as the player's words.
    ASSERT_TRUE(wait_until([&] {
        controller.send_text_message("ボス強くない？");
        return m_recorded.has_transcript("user", "（文字）ボス強くない？");
    }));
    EXPECT_TRUE(wait_until([&] { return text_input_received("ボス強くない？"); }));
    const QVariantMap stats = controller.stats_snapshot();
    EXPECT_EQ(stats.value("user_utterances").toLongLong(), 1);
    EXPECT_EQ(stats.value("ai_utterances").toLongLong(), 1);
    EXPECT_GE(stats.value("images_sent").toLongLong(), 1);
    EXPECT_GT(stats.value("estimated_cost_usd").toDouble(), 0.0);

    controller.stop();
    EXPECT_EQ(m_recorded.status_list().back(),
        std::make_pair(std::string("Geminiを終了しました"), std::string("disconnected")));
}

TEST_F(GeminiAppControllerLiveTest, ProactiveCommentsOffSendNoFrame)
{
    auto& controller = make_controller();
    GeminiSettings settings = live_settings();
    settings.ai.proactive_enabled = false;
    settings.audio.microphone_enabled = false;
    controller.start(settings);
    ASSERT_TRUE(wait_live());
    // The worker delivers the first frame; the controller keeps it to itself.
    ASSERT_TRUE(wait_until([&] { return m_capture_tap.total() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(video_inputs().empty());
    EXPECT_EQ(controller.stats_snapshot().value("images_sent").toLongLong(), 0);
}

TEST_F(GeminiAppControllerLiveTest, TextInputWorksWithoutAMicrophone)
{
    struct Case {
        const char* name;
        bool microphone_enabled;
        const char* log_prefix;
    };
    const Case cases[] = {
        { "text input mode", false, "Gemini microphone disabled; text input mode" },
        { "microphone missing", true, "Geminiマイクを開始できません: " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.clear_records();
        m_recorded.clear();
        auto& controller = make_controller();
        GeminiSettings settings = live_settings();
        settings.audio.microphone_enabled = c.microphone_enabled;
        settings.audio.microphone_device = "4096"; // no such device
        settings.capture.enabled = false;
        controller.start(settings);
        ASSERT_TRUE(wait_live());
        EXPECT_TRUE(m_recorded.has_log_starting(c.log_prefix));

        controller.send_text_message("こんにちは");
        ASSERT_TRUE(wait_until([&] { return text_input_received("こんにちは"); }));
        EXPECT_TRUE(m_recorded.has_transcript("user", "（文字）こんにちは"));
        EXPECT_TRUE(m_server.audio_chunks().empty());
        EXPECT_TRUE(controller.is_running());
        controller.stop();
    }
}

TEST_F(GeminiAppControllerLiveTest, RejectedSetupStopsTheSessionOnce)
{
    m_server.set_setup_answer(FakeLiveServer::SetupAnswer::invalid_argument);
    auto& controller = make_controller();
    controller.start(live_settings());
    ASSERT_TRUE(wait_until([&] { return m_recorded.status_count("Geminiを終了しました", "disconnected") == 1; }));
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(m_recorded.status_count("Gemini Live", "connected"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_recorded.status_count("Geminiを終了しました", "disconnected"), 1);
}

TEST_F(GeminiAppControllerLiveTest, StartAndStopLeaveNoThreadBehind)
{
    AudioDeviceLock audio_lock;
    auto& controller = make_controller();
    m_server.set_auto_reply(LiveReply { .transcript = "うん", .audio_ms = 400 });

    // One full session first, so that what lives for the process (the audio library, Qt's
    // network threads) is counted in the baseline.
    controller.start(live_settings());
    ASSERT_TRUE(wait_live(1));
    controller.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t baseline = thread_count();

    for (int round = 0; round < 3; ++round) {
        // Stopped while still connecting.
        controller.start(live_settings());
        controller.stop();
        // Stopped while live, during the reply to a typed message; then stopped again.
        const int live_before = m_recorded.status_count("Gemini Live", "connected");
        controller.start(live_settings());
        ASSERT_TRUE(wait_live(live_before + 1));
        controller.send_text_message("やあ");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        controller.stop();
        controller.stop();
    }
    EXPECT_FALSE(controller.is_running());
    EXPECT_TRUE(wait_until([&] { return thread_count() <= baseline; }, 10.0))
        << thread_count() << " threads, " << baseline << " before";
}

} // namespace
} // namespace brivane
