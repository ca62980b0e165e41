// A GPT session on speakers: the companion's voice is played into room_out and comes back into
// room_mic as from speakers in a room (scripts/test-env.sh); the fake Realtime service detects
// speech by the energy of the audio it is sent, as the real one does. Without echo cancellation
// the companion's own voice is taken for the player's; with it, it is not, and the player, heard
// in the same microphone, can still interrupt the companion.
#include "audio/device_manager.h"
#include "controller/session_fakes.h"
#include "gpt/app_controller.h"
#include "support/companion_voice.h"
#include "support/devices/pulse_recorder.h"
#include "support/fake_realtime_server.h"
#include "support/tls_test_certificates.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace brivane {
namespace {

using test::FakeRealtimeServer;
using test::wait_until;

// Replies played with the canceller on; each is a voice of REPLY_SECONDS.
constexpr int REPLIES = 20;
constexpr double REPLY_SECONDS = 1.5;
// Microphone bytes per second at 24 kHz.
constexpr std::size_t BYTES_PER_SECOND = 48000;

std::string device_named(const std::string& name, const std::string& kind)
{
    for (const AudioDevice& device : DeviceManager::list_devices()) {
        if (device.name == name && device.kind == kind) {
            return device.id;
        }
    }
    return {};
}

// The microphone audio the service received from byte `from` to byte `to`, as samples.
std::vector<double> received_audio(const FakeRealtimeServer& server, std::size_t from, std::size_t to)
{
    std::string audio;
    for (const Json& event : server.received_of_type("input_audio_buffer.append")) {
        const QByteArray base64 = QByteArray::fromStdString(json_field(event, "audio").get<std::string>());
        audio += QByteArray::fromBase64(base64).toStdString();
    }
    std::vector<double> samples;
    for (std::size_t i = from / 2 * 2; i + 1 < std::min(to, audio.size()); i += 2) {
        std::int16_t sample = 0;
        std::memcpy(&sample, audio.data() + i, 2);
        samples.push_back(sample);
    }
    return samples;
}

double energy(const std::vector<double>& samples, std::size_t begin, std::size_t end)
{
    double sum = 0.0;
    for (std::size_t i = begin; i < std::min(end, samples.size()); ++i) {
        sum += samples[i] * samples[i];
    }
    return sum;
}

// Plays PCM16 mono 24 kHz into a sink of the test audio server, as a voice in the room; the
// player is heard once `wait` returns.
class RoomVoice {
public:
    RoomVoice(const std::string& sink, const std::string& pcm, const std::filesystem::path& folder)
        : m_file(folder / "room_voice.raw")
    {
        std::ofstream(m_file, std::ios::binary).write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
        const std::string device = "--device=" + sink;
        const std::string path = m_file.string();
        const char* argv[] = { "pacat", device.c_str(), "--raw", "--format=s16le", "--rate=24000", "--channels=1",
            "--latency-msec=20", path.c_str(), nullptr };
        if (posix_spawnp(&m_pid, "pacat", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            m_pid = -1;
        }
    }
    ~RoomVoice() { (void)wait(); }
    RoomVoice(const RoomVoice&) = delete;
    RoomVoice& operator=(const RoomVoice&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }
    // Waits until the voice has played; true when it played in full.
    bool wait()
    {
        if (m_pid <= 0) {
            return false;
        }
        int status = 0;
        const bool ok = waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        m_pid = -1;
        return ok;
    }

private:
    std::filesystem::path m_file;
    pid_t m_pid = -1;
};

class AppControllerEchoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the audio server of scripts/test-env.sh";
        }
        test::ensure_core_application();
        test::trust_test_ca();
        m_server.detect_speech_by_energy({ .sample_rate = 24000 });
        ASSERT_TRUE(m_server.start());
        setenv(RealtimeClient::URL_OVERRIDE_VARIABLE, m_server.base_url().c_str(), 1);
        setenv("OPENAI_API_KEY", "sk-test-echo-key-0123456789", 1);
        m_root = std::filesystem::temp_directory_path() / ("brivane-gpt-echo-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        m_store = std::make_unique<ConfigStore>(m_root);
    }
    void TearDown() override
    {
        m_server.stop();
        unsetenv(RealtimeClient::URL_OVERRIDE_VARIABLE);
        std::filesystem::remove_all(m_root);
    }

    // Plays one reply and waits until the microphone has sent the time it took and a little more.
    // Returns the byte range of the microphone audio sent meanwhile.
    std::pair<std::size_t, std::size_t> play_reply(const std::string& pcm)
    {
        const std::size_t sent = m_server.audio_bytes_received();
        FakeRealtimeServer::SpokenTurn turn;
        turn.reply_pcm = pcm;
        EXPECT_TRUE(m_server.play_spoken_turn(turn));
        EXPECT_TRUE(m_server.wait_for_audio_bytes(
            sent + static_cast<std::size_t>((REPLY_SECONDS + 0.6) * BYTES_PER_SECOND), 30.0));
        return { sent, m_server.audio_bytes_received() };
    }

    FakeRealtimeServer m_server;
    std::filesystem::path m_root;
    std::unique_ptr<ConfigStore> m_store;
};

TEST_F(AppControllerEchoTest, OnSpeakersTheCompanionIsNotTakenForThePlayerOnlyWithEchoCancellation)
{
    AppSettings settings;
    settings.audio.microphone_device = device_named("room_mic", "input");
    settings.audio.monitor_output_device = device_named("room_out", "output");
    ASSERT_FALSE(settings.audio.microphone_device.empty());
    ASSERT_FALSE(settings.audio.monitor_output_device.empty());
    settings.capture.enabled = false;
    settings.ai.proactive_enabled = false;
    ASSERT_TRUE(settings.audio.echo_cancellation); // on by default

    AppController controller(*m_store);
    controller.start(settings);
    ASSERT_TRUE(m_server.wait_for_audio_bytes(BYTES_PER_SECOND, 15.0));
    const std::string reply = test::CompanionVoice(9).pcm(REPLY_SECONDS, 24000);

    // Switched off in the running session: the companion's voice comes back and is taken for
    // the player, who seems to interrupt it.
    controller.set_echo_cancellation_enabled(false);
    const auto [off_from, off_to] = play_reply(reply);
    EXPECT_GE(m_server.speech_detections(), 1);
    const double echo_rms = m_server.loudest_audio_rms();
    EXPECT_FALSE(controller.settings().audio.echo_cancellation);

    // Back on: once the canceller has learnt the room during one reply (its first few hundred
    // milliseconds may still come through), reply after reply goes by without a false detection.
    controller.set_echo_cancellation_enabled(true);
    ASSERT_TRUE(m_server.wait_for_audio_bytes(m_server.audio_bytes_received() + BYTES_PER_SECOND, 15.0));
    play_reply(reply);
    const int before = m_server.speech_detections();
    test::PulseRecorder speakers("room_out.monitor");
    ASSERT_TRUE(speakers.start());
    std::string detected_in; // the replies with a detection, for the message
    // What was sent around each reply, as power over the reply's own time.
    std::vector<double> reply_powers;
    for (int i = 0; i < REPLIES; ++i) {
        const int detections = m_server.speech_detections();
        const auto [from, to] = play_reply(reply);
        const std::vector<double> sent = received_audio(m_server, from, to);
        reply_powers.push_back(energy(sent, 0, sent.size()) / (REPLY_SECONDS * 24000));
        if (m_server.speech_detections() != detections) {
            detected_in += " " + std::to_string(i + 1);
        }
    }
    speakers.stop();
    // Every reply reached the speakers (the voice is loud for about three quarters of its time).
    EXPECT_GE(speakers.loud_ms(), static_cast<std::int64_t>(REPLIES * REPLY_SECONDS * 1000 / 2));
    // The echo while the companion talked without cancellation (it is soon cut off, taken for
    // the player): the 100 ms steps that hold it. With cancellation, everything sent around each
    // reply, counted as if it fell within the reply's own time.
    const std::vector<double> echo = received_audio(m_server, off_from, off_to);
    constexpr std::size_t STEP = 2400;
    double echo_energy = 0.0;
    std::size_t echo_samples = 0;
    for (std::size_t at = 0; at + STEP <= echo.size(); at += STEP) {
        const double step = energy(echo, at, at + STEP);
        if (step > 100.0 * 100.0 * STEP) {
            echo_energy += step;
            echo_samples += STEP;
        }
    }
    const double echo_power = echo_energy / std::max<std::size_t>(1, echo_samples);
    // The typical reply: on a loaded machine one reply now and then comes through less well
    // cancelled (never so much that it is taken for the player, which is checked below for every
    // reply), and the mean would let that one reply decide.
    std::string per_reply;
    double residual_power = 0.0;
    for (const double power : reply_powers) {
        per_reply += " " + std::to_string(static_cast<int>(std::lround(std::sqrt(power))));
        residual_power += power / static_cast<double>(reply_powers.size());
    }
    std::vector<double> sorted = reply_powers;
    std::sort(sorted.begin(), sorted.end());
    const double median_power = sorted.empty() ? echo_power : sorted[sorted.size() / 2];
    const double removed_db = 10.0 * std::log10(echo_power / std::max(1.0, median_power));
    const double removed_mean_db = 10.0 * std::log10(echo_power / std::max(1.0, residual_power));
    std::cout << "echo without cancellation: " << std::sqrt(echo_power) << " RMS while it lasted (" << echo_samples / 24
              << " ms), " << echo_rms << " RMS at its loudest 20 ms; with it " << std::sqrt(median_power)
              << " RMS in the median reply (" << removed_db << " dB less), " << std::sqrt(residual_power)
              << " RMS over all (" << removed_mean_db << " dB less); false detections in " << REPLIES
              << " replies: " << m_server.speech_detections() - before << "; per reply RMS" << per_reply << "\n";
    // The room's echo reached the service, or there was nothing to remove.
    EXPECT_GT(echo_rms, 600.0);
    EXPECT_GE(removed_db, 20.0);
    // With both streams laid on one timeline by their time stamps, a playback thread that runs
    // late no longer lets a moment of echo through: not one reply may be taken for the player.
    EXPECT_EQ(m_server.speech_detections() - before, 0) << "speech detected in replies" << detected_in;

    // The player talks into the same microphone while the companion does: the canceller leaves
    // enough of the voice for the service to hear it, and the companion is cut off.
    const std::size_t truncations = m_server.received_of_type("conversation.item.truncate").size();
    const int detections = m_server.speech_detections();
    const std::size_t sent = m_server.audio_bytes_received();
    // Where each detection the service announced began, in the audio it was sent.
    const auto speech_starts = [&] {
        std::vector<std::int64_t> starts;
        for (const Json& event : m_server.sent()) {
            if (json_field(event, "type") == "input_audio_buffer.speech_started") {
                starts.push_back(json_field(event, "audio_start_ms").get<std::int64_t>());
            }
        }
        return starts;
    };
    // The scripted turn announces its own start first; the player's is the one after it.
    const std::size_t players_start = speech_starts().size() + 1;
    FakeRealtimeServer::SpokenTurn long_turn;
    long_turn.reply_pcm = test::CompanionVoice(9).pcm(6.0, 24000);
    ASSERT_TRUE(m_server.play_spoken_turn(long_turn));
    // A second into the reply, with nothing taken for the player so far.
    ASSERT_TRUE(m_server.wait_for_audio_bytes(sent + BYTES_PER_SECOND, 15.0));
    EXPECT_EQ(m_server.speech_detections(), detections);
    const auto player_from_ms = static_cast<std::int64_t>(m_server.audio_bytes_received() * 1000 / BYTES_PER_SECOND);
    RoomVoice player("room_feed", test::CompanionVoice(23).pcm(1.5, 24000), m_root);
    ASSERT_TRUE(player.started());
    // The detection is counted before its event is sent: wait for the event itself.
    ASSERT_TRUE(wait_until([&] { return speech_starts().size() > players_start; }, 15.0))
        << "the player's voice was not heard while the companion talked";
    EXPECT_GT(m_server.speech_detections(), detections);
    // What was heard began after the player did.
    EXPECT_GE(speech_starts()[players_start], player_from_ms);
    EXPECT_TRUE(player.wait());
    EXPECT_TRUE(m_server.wait_for_received("conversation.item.truncate", truncations + 1, 15.0));
    EXPECT_TRUE(test::stop_and_wait(controller));
}

} // namespace
} // namespace brivane
