// The Gemini session controller with its real services: the Live client over TLS to the fake Live
// server, the microphone and the router on the test audio server, the capture worker on the test
// X display. Runs through scripts/test-env.sh; skips without a display or an audio server.

#include "gemini/gemini_app_controller.h"

#include "audio/device_manager.h"
#include "common/clock.h"
#include "controller/service_factories.h"
#include "controller/session_fakes.h"
#include "support/devices/pulse_recorder.h"
#include "support/devices/screen_painter.h"
#include "support/fake_live_server.h"
#include "support/tls_test_certificates.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using test::FakeLiveServer;
using test::LiveJson;
using test::LiveReply;

using test::wait_until;

std::size_t thread_count()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// The names of the threads a Gemini session starts (by the names they give themselves) that are
// still alive.
std::vector<std::string> session_threads()
{
    // Linux keeps 15 bytes of a name: "gemini-websocket" reads "gemini-websocke". ("gemini-timers"
    // belongs to the controller and lives as long as it.)
    static constexpr std::array<std::string_view, 5> prefixes { "gemini-websock", "gemini-audio", "audio-output-",
        "mic-status", "screen-capture" };
    std::vector<std::string> alive;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (std::any_of(prefixes.begin(), prefixes.end(),
                [&](std::string_view prefix) { return name.rfind(prefix, 0) == 0; })) {
            alive.push_back(name);
        }
    }
    return alive;
}

std::size_t session_thread_count()
{
    return session_threads().size();
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        text += name + " ";
    }
    return text;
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

struct Recorded {
    std::mutex mutex;
    Pairs statuses;
    Pairs logs;
    Pairs transcripts;

    void connect_to(GeminiAppController& controller)
    {
        QObject::connect(
            &controller, &GeminiAppController::status_changed, [this](const QString& m, SessionState s, ReportKind) {
                std::lock_guard lock(mutex);
                statuses.emplace_back(m.toStdString(), session_state_name(s));
            });
        QObject::connect(
            &controller, &GeminiAppController::log_emitted, [this](const QString& line, const QString& level) {
                std::lock_guard lock(mutex);
                logs.emplace_back(line.mid(10).toStdString(), level.toStdString());
            });
        QObject::connect(
            &controller, &GeminiAppController::transcript_changed, [this](TranscriptRole r, const QString& t) {
                std::lock_guard lock(mutex);
                transcripts.emplace_back(r == TranscriptRole::user ? "user" : "assistant", t.toStdString());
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
class CaptureTap {
public:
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
                std::lock_guard lock(mutex);
                ++handled;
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
    // Frames the controller has finished handling.
    std::size_t handled_count()
    {
        std::lock_guard lock(mutex);
        return handled;
    }

private:
    std::size_t handled = 0;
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
        // A dark picture for the capture worker: an entirely black screen is never sent.
        ASSERT_TRUE(m_painter.open());
        m_painter.fill(0x202020);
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
    test::ScreenPainter m_painter;
    Recorded m_recorded;
    std::unique_ptr<GeminiAppController> m_controller;
};

TEST_F(GeminiAppControllerLiveTest, SessionWithVoiceScreenAndTypedText)
{
    test::PulseRecorder monitor("monitor_out.monitor");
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
    const double reply_sent = monotonic_seconds();
    LiveReply reply;
    reply.transcript = "いい景色だね！";
    reply.audio_ms = 2000;
    ASSERT_TRUE(m_server.send_reply(reply));
    ASSERT_TRUE(wait_until([&] { return monitor.loudest_rms(reply_sent) > 500.0; }, 5.0))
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

    EXPECT_TRUE(test::stop_and_wait(controller));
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
    // The worker delivers the first frame; the controller keeps it to itself. Typed text sent
    // after the frame was handled travels behind anything sent for it, so once the server has the
    // text, it would also have the frame.
    ASSERT_TRUE(wait_until([&] { return m_capture_tap.handled_count() >= 1; }));
    controller.send_text_message("見えてる？");
    ASSERT_TRUE(wait_until([&] { return text_input_received("見えてる？"); }));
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
        EXPECT_TRUE(test::stop_and_wait(controller));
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
    // Once the controller is gone no stop can still be on its way: its session thread has ended.
    m_controller.reset();
    EXPECT_EQ(m_recorded.status_count("Geminiを終了しました", "disconnected"), 1);
}

TEST_F(GeminiAppControllerLiveTest, StartAndStopLeaveNoThreadBehind)
{
    auto& controller = make_controller();
    m_server.set_auto_reply(LiveReply { .transcript = "うん", .audio_ms = 400 });

    // One full session first, so that what lives for the process (the audio library, Qt's
    // network threads) is counted in the baseline.
    controller.start(live_settings());
    ASSERT_TRUE(wait_live(1));
    ASSERT_GT(session_thread_count(), 0U) << "the names of the session's threads have changed";
    EXPECT_TRUE(test::stop_and_wait(controller));
    ASSERT_TRUE(wait_until([] { return session_thread_count() == 0; }, 10.0)) << joined(session_threads());
    const std::size_t baseline = thread_count();

    for (int round = 0; round < 3; ++round) {
        // Stopped while still connecting.
        controller.start(live_settings());
        EXPECT_TRUE(test::stop_and_wait(controller));
        // Stopped while live, during the reply to a typed message; then stopped again.
        const int live_before = m_recorded.status_count("Gemini Live", "connected");
        controller.start(live_settings());
        ASSERT_TRUE(wait_live(live_before + 1));
        controller.send_text_message("やあ");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_TRUE(test::stop_and_wait(controller));
        EXPECT_TRUE(test::stop_and_wait(controller));
    }
    EXPECT_FALSE(controller.is_running());
    EXPECT_TRUE(wait_until([&] { return session_thread_count() == 0 && thread_count() <= baseline; }, 10.0))
        << thread_count() << " threads, " << baseline << " before, " << joined(session_threads()) << "of a session";
}

} // namespace
} // namespace brivane
