// A GPT session on speakers: the companion's voice is played into room_out and comes back into
// room_mic as from speakers in a room (scripts/test-env.sh); the fake Realtime service detects
// speech by the energy of the audio it is sent, as the real one does. Without echo cancellation
// the companion's own voice is taken for the player's; with it, it is not.
#include "audio/device_manager.h"
#include "gpt/app_controller.h"
#include "support/companion_voice.h"
#include "support/devices/pulse_recorder.h"
#include "support/fake_realtime_server.h"
#include "support/tls_test_certificates.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QString>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

namespace brivane {
namespace {

using test::FakeRealtimeServer;
using test::wait_until;

// Replies played with the canceller on; each is a voice of REPLY_SECONDS.
constexpr int REPLIES = 20;
constexpr double REPLY_SECONDS = 1.5;
constexpr int MAX_STRAY_DETECTIONS = 2;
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
    void play_reply(const std::string& pcm)
    {
        const std::size_t sent = m_server.audio_bytes_received();
        FakeRealtimeServer::SpokenTurn turn;
        turn.reply_pcm = pcm;
        ASSERT_TRUE(m_server.play_spoken_turn(turn));
        ASSERT_TRUE(m_server.wait_for_audio_bytes(
            sent + static_cast<std::size_t>((REPLY_SECONDS + 0.6) * BYTES_PER_SECOND), 30.0));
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
    play_reply(reply);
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
    for (int i = 0; i < REPLIES; ++i) {
        const int detections = m_server.speech_detections();
        play_reply(reply);
        if (m_server.speech_detections() != detections) {
            detected_in += " " + std::to_string(i + 1);
        }
    }
    speakers.stop();
    // Every reply reached the speakers (the voice is loud for about three quarters of its time).
    EXPECT_GE(speakers.loud_ms(), static_cast<std::int64_t>(REPLIES * REPLY_SECONDS * 1000 / 2));
    std::cout << "echo's loudest 20 ms without cancellation: " << echo_rms << " RMS; false detections in " << REPLIES
              << " replies with it: " << m_server.speech_detections() - before << "\n";
    // The reference is paired with the microphone by sample count: when the playback thread runs
    // late on a loaded machine a moment of echo can slip through. Without the canceller the first
    // reply was already taken for the player; with it, at most a stray one of twenty is.
    EXPECT_LE(m_server.speech_detections() - before, MAX_STRAY_DETECTIONS)
        << "speech detected in replies" << detected_in;
    controller.stop();
}

} // namespace
} // namespace brivane
