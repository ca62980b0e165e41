// The echo canceller in the live path, on the test audio server's room: the router plays the
// companion's voice into room_out, whose sound reaches room_mic and room_voice_mic (which also
// hears the player's 440 Hz tone) through a delayed, attenuated loopback, as from speakers. Both
// microphones record the same playback, each with its own canceller, which the Monitor output
// feeds as it plays; every microphone block is cleaned before it would be sent. Both microphone
// formats: 24 kHz (GPT) and 16 kHz (Gemini).
#include "audio/audio_router.h"
#include "audio/echo_canceller.h"
#include "audio/gemini_microphone.h"
#include "audio/microphone.h"
#include "audio_test_support.h"
#include "support/companion_voice.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brivane {
namespace {

using test::decibels;
using test::power;
using test::tone_power;

constexpr double PLAYER_TONE_HZ = 440.0;
constexpr double REPLY_SECONDS = 8.0;
// The figures are taken once the canceller has had this long to learn the room.
constexpr double CONVERGENCE_SECONDS = 2.0;

// What the microphone delivered and what the canceller made of it, block by block.
struct Recording {
    std::mutex mutex;
    std::vector<double> raw;
    std::vector<double> cleaned;

    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return raw.size();
    }
};

struct LivePath {
    std::vector<double> raw;
    std::vector<double> cleaned;
    std::size_t reply_start = 0; // the sample at which the reply was handed to the output
};

// One microphone with its canceller.
struct Capture {
    Capture(int rate, const std::string& input)
        : canceller(rate)
    {
        MicrophoneCallbacks callbacks;
        callbacks.on_audio = [this](MicrophoneBlock block) {
            std::string& pcm = block.pcm;
            const std::vector<std::int16_t> before = test::to_samples(pcm);
            canceller.process_microphone(pcm, block.captured_at);
            const std::vector<std::int16_t> after = test::to_samples(pcm);
            std::lock_guard lock(recording.mutex);
            recording.raw.insert(recording.raw.end(), before.begin(), before.end());
            recording.cleaned.insert(recording.cleaned.end(), after.begin(), after.end());
        };
        if (rate == Microphone::SAMPLE_RATE) {
            microphone = std::make_unique<Microphone>(input, callbacks);
        } else {
            microphone = std::make_unique<GeminiMicrophone>(input, callbacks);
        }
    }

    EchoCanceller canceller;
    Recording recording;
    std::unique_ptr<MicrophoneBase> microphone;
};

// The room's two microphones, recording one playback of the companion's reply.
struct LivePaths {
    LivePath echo; // room_mic: the echo alone
    LivePath with_player; // room_voice_mic: the echo and the player's tone
};

// Runs the companion's reply through the room into both microphones at once.
LivePaths run_live_paths(int rate)
{
    LivePaths result;
    const std::string output = test::device_id_named("room_out", "output");
    const std::string echo_input = test::device_id_named("room_mic", "input");
    const std::string voice_input = test::device_id_named("room_voice_mic", "input");
    EXPECT_FALSE(output.empty());
    EXPECT_FALSE(echo_input.empty());
    EXPECT_FALSE(voice_input.empty());
    if (output.empty() || echo_input.empty() || voice_input.empty()) {
        return result;
    }
    Capture echo(rate, echo_input);
    Capture voice(rate, voice_input);
    EXPECT_TRUE(echo.canceller.available());
    EXPECT_TRUE(voice.canceller.available());

    AudioRouter router;
    AudioOutputsRequest outputs;
    outputs.monitor_device = output;
    outputs.monitor_volume = 0.9;
    outputs.monitor_heard_tap = [&](std::string_view pcm, double heard_at) {
        echo.canceller.add_playback(pcm, heard_at);
        voice.canceller.add_playback(pcm, heard_at);
    };
    EXPECT_TRUE(router.start(outputs));
    for (Capture* capture : { &echo, &voice }) {
        std::string error;
        EXPECT_TRUE(capture->microphone->start(&error)) << error;
    }

    // A second of the room before the companion talks.
    const auto second = static_cast<std::size_t>(rate);
    EXPECT_TRUE(test::wait_until([&] { return echo.recording.size() >= second && voice.recording.size() >= second; }));
    result.echo.reply_start = echo.recording.size();
    result.with_player.reply_start = voice.recording.size();
    router.begin_response();
    router.write(test::CompanionVoice(5).pcm(REPLY_SECONDS, PcmOutputSink::SAMPLE_RATE));
    const auto reply_samples = static_cast<std::size_t>((REPLY_SECONDS + 0.5) * rate);
    EXPECT_TRUE(test::wait_until(
        [&] {
            return echo.recording.size() >= result.echo.reply_start + reply_samples
                && voice.recording.size() >= result.with_player.reply_start + reply_samples;
        },
        30.0));
    echo.microphone->stop();
    voice.microphone->stop();
    router.stop();
    for (auto [capture, path] : { std::pair { &echo, &result.echo }, std::pair { &voice, &result.with_player } }) {
        std::lock_guard lock(capture->recording.mutex);
        path->raw = capture->recording.raw;
        path->cleaned = capture->recording.cleaned;
    }
    return result;
}

class EchoPathTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!test::audio_server_available()) {
            GTEST_SKIP() << test::NO_AUDIO_SERVER;
        }
    }
};

TEST_P(EchoPathTest, TheCompanionsVoiceIsRemovedAndThePlayerHeardUncolouredAloneAndWhileItTalks)
{
    const int rate = GetParam();
    const LivePaths paths = run_live_paths(rate);
    // Once the canceller has learnt the room, to the end of the reply.
    const auto reply_span = [rate](const LivePath& path) {
        return std::pair { path.reply_start + static_cast<std::size_t>((CONVERGENCE_SECONDS + 0.5) * rate),
            path.reply_start + static_cast<std::size_t>(REPLY_SECONDS * rate) };
    };
    {
        const LivePath& path = paths.echo;
        ASSERT_GT(path.raw.size(), path.reply_start);
        const auto [from, to] = reply_span(path);
        ASSERT_LE(to, path.raw.size());
        const double echo = power(path.raw, from, to);
        const double enhancement = decibels(echo / std::max(1.0, power(path.cleaned, from, to)));
        std::cout << "live echo return loss enhancement at " << rate << " Hz: " << enhancement << " dB (echo "
                  << decibels(echo / (32768.0 * 32768.0)) << " dBFS)\n";
        // The room's echo must reach the microphone, or there is nothing to measure.
        EXPECT_GT(echo, 500.0 * 500.0);
        // Judged by half-second windows: on a busy machine the test's own loopback sometimes
        // drops or repeats a piece of sound, after which the canceller learns the path again
        // for a moment; that disturbs a few windows, while a canceller that does not cancel
        // fails them all. Measured over the whole span 49 and 49 dB (24 kHz), 42 and 47 dB
        // (16 kHz) on a quiet machine, and once 22.5 dB at 16 kHz under load; beside the rest of
        // the suite once 18.9 dB, half of its windows below 21 dB: CTest runs it alone.
        const auto window = static_cast<std::size_t>(rate) / 2;
        std::vector<double> windows;
        for (std::size_t at = from; at + window <= to; at += window) {
            windows.push_back(
                decibels(power(path.raw, at, at + window) / std::max(1.0, power(path.cleaned, at, at + window))));
        }
        ASSERT_GE(windows.size(), 8u);
        std::cout << "by half-second windows (dB):";
        for (const double value : windows) {
            std::cout << ' ' << value;
        }
        std::cout << '\n';
        std::sort(windows.begin(), windows.end());
        EXPECT_GE(windows[windows.size() / 2], 25.0) << "median of the windows";
    }
    {
        const LivePath& path = paths.with_player;
        ASSERT_GT(path.raw.size(), path.reply_start);
        const auto tone_loss = [&](std::size_t from, std::size_t to) {
            return decibels(tone_power(path.raw, from, to, PLAYER_TONE_HZ, rate)
                / std::max(1e-12, tone_power(path.cleaned, from, to, PLAYER_TONE_HZ, rate)));
        };
        // Alone: the canceller has nothing to remove and leaves the voice as it is.
        const double alone = tone_loss(static_cast<std::size_t>(rate) / 4, path.reply_start);
        // Double talk, once the canceller has learnt the room.
        const auto [from, to] = reply_span(path);
        ASSERT_LE(to, path.raw.size());
        const double double_talk = tone_loss(from, to);
        std::cout << "player's tone lost at " << rate << " Hz: alone " << alone << " dB, while the companion talks "
                  << double_talk << " dB\n";
        EXPECT_LT(std::abs(alone), 1.0);
        // Measured 5.6 to 6.5 dB: the canceller's non-linear stage at its lowest level.
        EXPECT_LT(double_talk, 9.0);
    }
}

INSTANTIATE_TEST_SUITE_P(BothMicrophones, EchoPathTest, ::testing::Values(24000, 16000));

} // namespace
} // namespace brivane
