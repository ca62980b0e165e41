// The echo canceller on a simulated room: the companion's voice comes back into the microphone
// through a delayed, attenuated, slightly reverberant path, as from speakers; the player's voice
// is a steady tone. Pure computation, no devices.
#include "audio/echo_canceller.h"
#include "audio_test_support.h"
#include "support/companion_voice.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace brivane {
namespace {

constexpr int PLAYBACK_RATE = 24000;
constexpr int BLOCK_MS = 40;

using test::CompanionVoice;
using test::decibels;
using test::power;
using test::tone_power;

// What the room does to the speakers' sound on its way to the microphone: a direct path after
// 50 ms and two reflections, sampled at the microphone's rate.
std::vector<double> room_echo(const CompanionVoice& voice, double seconds, int rate)
{
    struct Tap {
        double delay_seconds;
        double gain;
    };
    const Tap taps[] = { { 0.050, 0.35 }, { 0.053, 0.12 }, { 0.061, 0.05 } };
    std::vector<double> echo(static_cast<std::size_t>(seconds * rate), 0.0);
    for (std::size_t i = 0; i < echo.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        for (const Tap& tap : taps) {
            if (t >= tap.delay_seconds) {
                echo[i] += tap.gain * voice.at(t - tap.delay_seconds);
            }
        }
    }
    return echo;
}

std::string to_pcm(const std::vector<double>& samples, std::size_t begin, std::size_t count)
{
    std::string pcm(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::int16_t>(std::clamp(samples[begin + i], -32768.0, 32767.0));
        std::memcpy(pcm.data() + 2 * i, &value, 2);
    }
    return pcm;
}

std::vector<double> from_pcm(const std::string& pcm)
{
    std::vector<double> out(pcm.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t value = 0;
        std::memcpy(&value, pcm.data() + 2 * i, 2);
        out[i] = value;
    }
    return out;
}

struct Streams {
    std::vector<double> microphone;
    std::vector<double> cleaned;
};

// Plays the voice (`silent`: nothing) through the room into a microphone that also hears
// `player` (at the microphone's rate), block by block as the devices deliver them, and returns
// what the canceller gave.
Streams simulate(EchoCanceller& canceller, const CompanionVoice& voice, double seconds,
    const std::vector<double>& player, bool silent = false)
{
    const int rate = canceller.microphone_rate_hz();
    const std::vector<double> played = silent ? std::vector<double>(static_cast<std::size_t>(seconds * PLAYBACK_RATE))
                                              : voice.sampled(seconds, PLAYBACK_RATE);
    const std::vector<double> echo
        = silent ? std::vector<double>(static_cast<std::size_t>(seconds * rate)) : room_echo(voice, seconds, rate);
    Streams run;
    run.microphone.resize(echo.size());
    for (std::size_t i = 0; i < echo.size(); ++i) {
        run.microphone[i] = echo[i] + (i < player.size() ? player[i] : 0.0);
    }
    const std::size_t play_block = PLAYBACK_RATE * BLOCK_MS / 1000;
    const std::size_t mic_block = static_cast<std::size_t>(rate) * BLOCK_MS / 1000;
    const std::size_t blocks = std::min(played.size() / play_block, run.microphone.size() / mic_block);
    for (std::size_t b = 0; b < blocks; ++b) {
        canceller.add_playback(to_pcm(played, b * play_block, play_block));
        std::string block = to_pcm(run.microphone, b * mic_block, mic_block);
        canceller.process_microphone(block);
        EXPECT_EQ(block.size(), mic_block * 2);
        const std::vector<double> cleaned = from_pcm(block);
        run.cleaned.insert(run.cleaned.end(), cleaned.begin(), cleaned.end());
    }
    run.microphone.resize(run.cleaned.size());
    return run;
}

class EchoCancellerTest : public ::testing::TestWithParam<int> { };

TEST_P(EchoCancellerTest, TheCompanionsVoiceIsRemovedAfterConvergence)
{
    EchoCanceller canceller(GetParam());
    ASSERT_TRUE(canceller.available());
    const Streams run = simulate(canceller, CompanionVoice(7), 10.0, {});
    const int rate = GetParam();
    // Measured after 2 s of convergence.
    const auto from = static_cast<std::size_t>(rate) * 3;
    const double enhancement = decibels(power(run.microphone, from, run.microphone.size())
        / std::max(1e-9, power(run.cleaned, from, run.cleaned.size())));
    std::cout << "echo return loss enhancement at " << rate << " Hz: " << enhancement << " dB\n";
    // Measured 24.1 dB (16 kHz) and 24.3 dB (24 kHz); this library's canceller levels off there.
    EXPECT_GE(enhancement, 22.0);
}

TEST_P(EchoCancellerTest, ThePlayerIsHeardWhileTheCompanionTalks)
{
    EchoCanceller canceller(GetParam());
    const int rate = GetParam();
    const double seconds = 10.0;
    std::vector<double> player(static_cast<std::size_t>(seconds * rate), 0.0);
    // The player starts talking after the canceller has learnt the room.
    const auto starts = static_cast<std::size_t>(rate) * 4;
    for (std::size_t i = starts; i < player.size(); ++i) {
        player[i] = 4000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate);
    }
    const Streams run = simulate(canceller, CompanionVoice(11), seconds, player);
    const std::size_t from = starts + static_cast<std::size_t>(rate) / 2;
    const double loss = decibels(tone_power(player, from, run.cleaned.size(), 440.0, rate)
        / std::max(1e-12, tone_power(run.cleaned, from, run.cleaned.size(), 440.0, rate)));
    std::cout << "player's tone lost in double talk at " << rate << " Hz: " << loss << " dB\n";
    // Measured 8.9 dB: the canceller's non-linear stage also damps the player where the
    // companion's voice has energy at the same frequency.
    EXPECT_LT(loss, 10.0);
}

TEST_P(EchoCancellerTest, SwitchedOffOrWithoutPlaybackTheMicrophonePassesUnchangedInLevel)
{
    EchoCanceller canceller(GetParam());
    canceller.set_enabled(false);
    std::string block(static_cast<std::size_t>(GetParam()) * BLOCK_MS / 1000 * 2, '\x11');
    const std::string original = block;
    canceller.process_microphone(block);
    EXPECT_EQ(block, original);

    // On, with the companion quiet: the player's tone keeps its level.
    canceller.set_enabled(true);
    const int rate = GetParam();
    std::vector<double> player(static_cast<std::size_t>(rate) * 3);
    for (std::size_t i = 0; i < player.size(); ++i) {
        player[i] = 4000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate);
    }
    const Streams run = simulate(canceller, CompanionVoice(3), 3.0, player, true);
    const std::size_t from = static_cast<std::size_t>(rate);
    const double loss = decibels(tone_power(player, from, run.cleaned.size(), 440.0, rate)
        / std::max(1e-12, tone_power(run.cleaned, from, run.cleaned.size(), 440.0, rate)));
    EXPECT_LT(std::abs(loss), 1.0);
}

INSTANTIATE_TEST_SUITE_P(BothMicrophones, EchoCancellerTest, ::testing::Values(16000, 24000));

} // namespace
} // namespace brivane
