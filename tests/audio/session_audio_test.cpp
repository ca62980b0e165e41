// The session's voice audio with stand-in devices: what the microphone's blocks meet on their way
// to the session (the echo canceller at the block's capture time, the gate), and a stop that
// comes while a device starts. The canceller is the real one, fed through the Monitor output's
// tap as the router would feed it.
#include "audio/session_audio.h"
#include "audio/session_audio_fakes.h"
#include "audio_test_support.h"
#include "support/companion_voice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brivane {
namespace {

using test::CallLog;
using test::FakeMicrophone;
using test::FakeRouter;

constexpr int RATE = 24000;
constexpr std::size_t BLOCK = RATE / 25; // 40 ms, at the Monitor output's rate as well
// The simulated clock is far from the real one, so that a block without its own time (taken as
// captured just now) would never line up with what the speakers played.
constexpr double START_SECONDS = 1.0e6;

std::string to_pcm(const std::vector<double>& samples, std::size_t begin)
{
    std::string pcm(BLOCK * 2, '\0');
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const auto value = static_cast<std::int16_t>(std::clamp(samples[begin + i], -32768.0, 32767.0));
        std::memcpy(pcm.data() + 2 * i, &value, 2);
    }
    return pcm;
}

void append_samples(std::vector<double>& to, const std::string& pcm)
{
    for (const std::int16_t sample : test::to_samples(pcm)) {
        to.push_back(sample);
    }
}

class SessionAudioTest : public ::testing::Test {
protected:
    SessionAudioTest()
        : m_audio(microphone_factory(), router_factory(), RATE, EchoCancellerAvailability::available)
    {
        m_audio.open({
            [this](const std::string& pcm) { m_sent.push_back(pcm); },
            [this](double level) { m_input_levels.push_back(level); },
            {},
            {},
        });
    }

    // Factories of stand-ins that keep the newest one made and run the hooks below in its start.
    MicrophoneFactory microphone_factory()
    {
        return [this](const std::string& device_id, MicrophoneCallbacks callbacks) {
            auto microphone = std::make_shared<FakeMicrophone>(m_log, device_id, std::move(callbacks));
            microphone->on_start = [this] {
                if (m_on_microphone_start) {
                    m_on_microphone_start();
                }
            };
            m_microphone = microphone;
            return microphone;
        };
    }
    AudioRouterFactory router_factory()
    {
        return [this](std::function<void(const std::string& message)> on_error) {
            auto router = std::make_shared<FakeRouter>(m_log);
            router->on_error = std::move(on_error);
            router->on_start = [this] {
                if (m_on_router_start) {
                    m_on_router_start();
                }
            };
            m_router = router;
            return router;
        };
    }

    // Starts both devices as a connection does.
    void start()
    {
        ASSERT_TRUE(m_audio.start_outputs(m_settings));
        std::string error;
        ASSERT_EQ(m_audio.start_microphone(m_settings, error), MicrophoneStart::started) << error;
    }

    // The companion talks for `seconds`; its voice comes back into the microphone 50 ms later,
    // weaker. Each 40 ms the speakers play a piece and the microphone delivers a block, both at
    // the same simulated time. `before_block` runs before block `b` is delivered.
    void talk(double seconds, const std::function<void(std::size_t b)>& before_block = {})
    {
        const test::CompanionVoice voice(7);
        const std::vector<double> played = voice.sampled(seconds, RATE);
        std::vector<double> echo(played.size(), 0.0);
        const std::size_t lag = RATE / 20;
        for (std::size_t i = lag; i < echo.size(); ++i) {
            echo[i] = 0.35 * played[i - lag];
        }
        for (std::size_t b = 0; (b + 1) * BLOCK <= played.size(); ++b) {
            if (before_block) {
                before_block(b);
            }
            const double now = START_SECONDS + static_cast<double>(b) * 0.04;
            m_router->last_outputs.monitor_heard_tap(to_pcm(played, b * BLOCK), now);
            const std::string block = to_pcm(echo, b * BLOCK);
            append_samples(m_captured, block);
            m_microphone->callbacks.on_audio(block, now);
        }
        for (const std::string& pcm : m_sent) {
            append_samples(m_cleaned, pcm);
        }
    }

    // How much weaker the echo is after the canceller over the samples [from, to), in dB.
    [[nodiscard]] double enhancement(double from_seconds, double to_seconds) const
    {
        const auto from = static_cast<std::size_t>(from_seconds * RATE);
        const auto to = static_cast<std::size_t>(to_seconds * RATE);
        return test::decibels(test::power(m_captured, from, to) / std::max(1e-9, test::power(m_cleaned, from, to)));
    }

    std::shared_ptr<CallLog> m_log = std::make_shared<CallLog>();
    std::function<void()> m_on_microphone_start;
    std::function<void()> m_on_router_start;
    std::shared_ptr<FakeMicrophone> m_microphone;
    std::shared_ptr<FakeRouter> m_router;
    AudioSettings m_settings;
    std::vector<std::string> m_sent;
    std::vector<double> m_input_levels;
    std::vector<double> m_captured;
    std::vector<double> m_cleaned;
    SessionAudio m_audio;
};

TEST_F(SessionAudioTest, EachBlockIsCleanedAtItsOwnCaptureTime)
{
    if (BUILT_ECHO_CANCELLER != EchoCancellerAvailability::available) {
        GTEST_SKIP() << "this build has no echo canceller";
    }
    start();
    talk(6.0);
    ASSERT_EQ(m_cleaned.size(), m_captured.size());
    // Lined up by the blocks' own times, the echo is learnt within two seconds; taken as
    // captured just now, nothing is removed (-0.5 dB).
    EXPECT_GE(enhancement(3.0, 6.0), 15.0);
}

TEST_F(SessionAudioTest, MutedBlocksAreSilentWhileTheCancellerKeepsLearningTheRoom)
{
    if (BUILT_ECHO_CANCELLER != EchoCancellerAvailability::available) {
        GTEST_SKIP() << "this build has no echo canceller";
    }
    start();
    constexpr std::size_t UNMUTED_AT = 100; // 4 s
    m_audio.microphone_gate().set_muted(true);
    m_microphone->callbacks.on_level(0.8);
    talk(5.0, [&](std::size_t b) {
        if (b == UNMUTED_AT) {
            m_audio.microphone_gate().set_muted(false);
            m_microphone->callbacks.on_level(0.8);
        }
    });

    ASSERT_EQ(m_sent.size(), 125U);
    for (std::size_t b = 0; b < UNMUTED_AT; ++b) {
        ASSERT_EQ(m_sent[b], std::string(BLOCK * 2, '\0')) << "block " << b;
    }
    EXPECT_EQ(m_input_levels, (std::vector<double> { 0.0, 0.8 }));
    // The room was learnt behind the closed gate: the first unmuted blocks are clean already.
    // Measured 25.7 dB over the first six; 9.5 dB where the canceller heard only the silence.
    EXPECT_GE(enhancement(4.0, 4.24), 18.0);
}

TEST_F(SessionAudioTest, AStopWhileADeviceStartsLeavesNothingRunning)
{
    struct Case {
        const char* what;
        bool during_microphone_start;
    };
    for (const Case c : { Case { "while the outputs start", false }, Case { "while the microphone starts", true } }) {
        SessionAudio audio(microphone_factory(), router_factory(), RATE, EchoCancellerAvailability::missing);
        audio.open({});
        // What the session's stop does, from another thread, while the device opens.
        const auto stop = [&audio] {
            audio.close();
            audio.stop_microphone();
            audio.stop_outputs();
        };
        std::string error;
        if (c.during_microphone_start) {
            ASSERT_TRUE(audio.start_outputs(m_settings)) << c.what;
            m_on_microphone_start = stop;
            EXPECT_EQ(audio.start_microphone(m_settings, error), MicrophoneStart::closed) << c.what;
            EXPECT_FALSE(m_microphone->running) << c.what;
        } else {
            m_on_router_start = stop;
            EXPECT_FALSE(audio.start_outputs(m_settings)) << c.what;
            EXPECT_EQ(audio.start_microphone(m_settings, error), MicrophoneStart::closed) << c.what;
        }
        EXPECT_FALSE(m_router->running) << c.what;
        EXPECT_FALSE(audio.in_use()) << c.what;
        m_on_microphone_start = {};
        m_on_router_start = {};
    }
}

} // namespace
} // namespace brivane
