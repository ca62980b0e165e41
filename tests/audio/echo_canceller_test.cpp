// The echo canceller on a simulated room: the companion's voice comes back into the microphone
// through a delayed, attenuated, slightly reverberant path, as from speakers; the player's voice
// is a steady tone. Pure computation, no devices.
//
// The figures are printed for the program's own tuning of the canceller. Another one, to measure
// what it would cost, is taken from BRIVANE_ECHO_TUNING: comma-separated changes from the
// program's, e.g. "extended_filter=off,delay_agnostic=off,delay_ms=50", "suppression=moderate"
// or "high_pass=off" (the bounds below are the program's and may then fail).
#include "audio/echo_canceller.h"
#include "audio_test_support.h"
#include "support/companion_voice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace brivane {
namespace {

constexpr int PLAYBACK_RATE = 24000;
constexpr int BLOCK_MS = 40;
constexpr double START_SECONDS = 1000.0; // the monotonic clock's reading when a simulation starts

using test::CompanionVoice;
using test::decibels;
using test::power;
using test::tone_power;

EchoCanceller::Tuning tuning_from_environment()
{
    EchoCanceller::Tuning tuning;
    const char* text = std::getenv("BRIVANE_ECHO_TUNING");
    std::stringstream changes(text == nullptr ? "" : text);
    std::string change;
    while (std::getline(changes, change, ',')) {
        const std::size_t equals = change.find('=');
        const std::string key = change.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : change.substr(equals + 1);
        const auto on_off = [&](bool& flag) {
            if (value != "on" && value != "off") {
                ADD_FAILURE() << "BRIVANE_ECHO_TUNING: " << key << " takes on or off, not '" << value << "'";
            }
            flag = value == "on";
        };
        if (key == "extended_filter") {
            on_off(tuning.extended_filter);
        } else if (key == "delay_agnostic") {
            on_off(tuning.delay_agnostic);
        } else if (key == "high_pass") {
            on_off(tuning.high_pass_filter);
        } else if (key == "suppression" && (value == "low" || value == "moderate" || value == "high")) {
            tuning.suppression = value == "low" ? EchoCanceller::Tuning::Suppression::low
                : value == "moderate"           ? EchoCanceller::Tuning::Suppression::moderate
                                                : EchoCanceller::Tuning::Suppression::high;
        } else if (key == "delay_ms" && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
            tuning.stream_delay_ms = std::stoi(value);
        } else {
            ADD_FAILURE() << "BRIVANE_ECHO_TUNING: cannot read '" << change << "'";
        }
    }
    return tuning;
}

// What the room does to the speakers' sound on its way to the microphone: a direct path after
// 50 ms and two reflections, sampled at the microphone's rate.
template <typename Speakers> std::vector<double> room_echo(const Speakers& speakers, double seconds, int rate)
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
                echo[i] += tap.gain * speakers(t - tap.delay_seconds);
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

// A span of the simulation in which the speakers play nothing: no playback reaches the canceller,
// or (`silence_played`) the device plays silence that is handed over as such.
struct Pause {
    double from_seconds = 0.0;
    double to_seconds = 0.0;
    bool silence_played = false;

    [[nodiscard]] bool holds(double t) const { return t >= from_seconds && t < to_seconds; }
};

// Plays the voice through the room, but for `pause`, into a microphone that also hears `player`
// (at the microphone's rate), block by block as the devices deliver them, and returns what the
// canceller gave.
Streams simulate(EchoCanceller& canceller, const CompanionVoice& voice, double seconds,
    const std::vector<double>& player, Pause pause = {})
{
    const int rate = canceller.microphone_rate_hz();
    const auto speakers = [&](double t) { return pause.holds(t) ? 0.0 : voice.at(t); };
    const std::vector<double> played = voice.sampled(seconds, PLAYBACK_RATE);
    const std::vector<double> echo = room_echo(speakers, seconds, rate);
    Streams run;
    run.microphone.resize(echo.size());
    for (std::size_t i = 0; i < echo.size(); ++i) {
        run.microphone[i] = echo[i] + (i < player.size() ? player[i] : 0.0);
    }
    const std::size_t play_block = PLAYBACK_RATE * BLOCK_MS / 1000;
    const std::size_t mic_block = static_cast<std::size_t>(rate) * BLOCK_MS / 1000;
    const std::size_t blocks = std::min(played.size() / play_block, run.microphone.size() / mic_block);
    for (std::size_t b = 0; b < blocks; ++b) {
        // Both devices on one clock: the piece is heard as the block is captured.
        const double into = static_cast<double>(b) * BLOCK_MS / 1000.0;
        const double now = START_SECONDS + into;
        if (!pause.holds(into)) {
            canceller.add_playback(to_pcm(played, b * play_block, play_block), now);
        } else if (pause.silence_played) {
            canceller.add_playback(std::string(play_block * 2, '\0'), now);
        }
        std::string block = to_pcm(run.microphone, b * mic_block, mic_block);
        canceller.process_microphone(block, now);
        EXPECT_EQ(block.size(), mic_block * 2);
        const std::vector<double> cleaned = from_pcm(block);
        run.cleaned.insert(run.cleaned.end(), cleaned.begin(), cleaned.end());
    }
    run.microphone.resize(run.cleaned.size());
    return run;
}

// Echo return loss enhancement over the samples [from, to).
double enhancement(const Streams& run, std::size_t from, std::size_t to)
{
    return decibels(power(run.microphone, from, to) / std::max(1e-9, power(run.cleaned, from, to)));
}

std::vector<double> player_tone(double seconds, int rate, double from_seconds = 0.0, double to_seconds = 1e9)
{
    std::vector<double> player(static_cast<std::size_t>(seconds * rate), 0.0);
    for (std::size_t i = 0; i < player.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        if (t >= from_seconds && t < to_seconds) {
            player[i] = 4000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t);
        }
    }
    return player;
}

class EchoCancellerTest : public ::testing::TestWithParam<int> { };

TEST_P(EchoCancellerTest, TheCompanionsVoiceIsRemovedWithinTwoSeconds)
{
    EchoCanceller canceller(GetParam(), tuning_from_environment());
    ASSERT_TRUE(canceller.available());
    const Streams run = simulate(canceller, CompanionVoice(7), 10.0, {});
    const auto rate = static_cast<std::size_t>(GetParam());
    // The third second of the companion's voice, and from then on.
    const double learnt = enhancement(run, 2 * rate, 3 * rate);
    const double settled = enhancement(run, 3 * rate, run.microphone.size());
    std::cout << "echo return loss enhancement at " << rate << " Hz: " << learnt << " dB from 2 to 3 s, " << settled
              << " dB from 3 to 10 s\n";
    // Measured 24.1 dB (16 kHz) and 24.3 dB (24 kHz) from 3 s on, where this library's canceller
    // levels off, and 26.9 and 26.4 dB from 2 to 3 s: the room is learnt within two seconds.
    EXPECT_GE(learnt, 15.0);
    EXPECT_GE(settled, 22.0);
}

TEST_P(EchoCancellerTest, ThePlayerIsHeardWhileTheCompanionTalks)
{
    EchoCanceller canceller(GetParam(), tuning_from_environment());
    const int rate = GetParam();
    // The player starts talking after the canceller has learnt the room.
    constexpr double STARTS_SECONDS = 4.0;
    const std::vector<double> player = player_tone(10.0, rate, STARTS_SECONDS);
    const Streams run = simulate(canceller, CompanionVoice(11), 10.0, player);
    const auto from = static_cast<std::size_t>((STARTS_SECONDS + 0.5) * rate);
    const double loss = decibels(tone_power(player, from, run.cleaned.size(), 440.0, rate)
        / std::max(1e-12, tone_power(run.cleaned, from, run.cleaned.size(), 440.0, rate)));
    std::cout << "player's tone lost in double talk at " << rate << " Hz: " << loss << " dB\n";
    // Measured 8.9 dB: the canceller's non-linear stage also damps the player where the
    // companion's voice has energy at the same frequency.
    EXPECT_LT(loss, 10.0);
}

TEST_P(EchoCancellerTest, SwitchedOffOrWithTheSpeakersSilentTheMicrophonePassesUnchangedInLevel)
{
    EchoCanceller canceller(GetParam(), tuning_from_environment());
    canceller.set_enabled(false);
    std::string block(static_cast<std::size_t>(GetParam()) * BLOCK_MS / 1000 * 2, '\x11');
    const std::string original = block;
    canceller.process_microphone(block, START_SECONDS);
    EXPECT_EQ(block, original);

    // On, the device playing silence (the end of a reply): the player's tone keeps its level.
    canceller.set_enabled(true);
    const int rate = GetParam();
    const std::vector<double> player = player_tone(3.0, rate);
    const Streams run
        = simulate(canceller, CompanionVoice(3), 3.0, player, { .to_seconds = 3.0, .silence_played = true });
    const auto from = static_cast<std::size_t>(rate);
    const double loss = decibels(tone_power(player, from, run.cleaned.size(), 440.0, rate)
        / std::max(1e-12, tone_power(run.cleaned, from, run.cleaned.size(), 440.0, rate)));
    EXPECT_LT(std::abs(loss), 1.0);
}

// The companion talks, is quiet for ten seconds (the player talks meanwhile), and talks again.
TEST_P(EchoCancellerTest, WhileNothingPlaysTheMicrophoneSkipsTheCancellerAndTheNextReplyIsCancelledAtOnce)
{
    EchoCanceller canceller(GetParam(), tuning_from_environment());
    const int rate = GetParam();
    constexpr Pause QUIET { .from_seconds = 6.0, .to_seconds = 16.0 };
    const std::vector<double> player = player_tone(19.0, rate, 9.0, 15.0);
    const Streams run = simulate(canceller, CompanionVoice(17), 19.0, player, QUIET);

    // From two seconds after the last playback, blocks pass untouched behind the output's
    // constant lag: the library does not run.
    const auto idle_from = static_cast<std::size_t>((QUIET.from_seconds + 2.5) * rate);
    const auto idle_to = static_cast<std::size_t>(QUIET.to_seconds * rate);
    const std::size_t block = static_cast<std::size_t>(rate) * BLOCK_MS / 1000;
    std::optional<std::size_t> lag;
    for (std::size_t candidate = 0; candidate <= 2 * block && !lag; ++candidate) {
        bool same = true;
        for (std::size_t i = idle_from; i < idle_to && same; ++i) {
            same = run.cleaned[i + candidate] == std::trunc(std::clamp(run.microphone[i], -32768.0, 32767.0));
        }
        if (same) {
            lag = candidate;
        }
    }
    EXPECT_TRUE(lag.has_value()) << "the microphone was changed while nothing played";

    // The reply after the silence: its echo is removed from its first blocks on, with what the
    // canceller learnt of the room before.
    const auto reply = static_cast<std::size_t>(QUIET.to_seconds * rate);
    const double at_once = enhancement(run, reply, reply + static_cast<std::size_t>(0.5 * rate));
    std::cout << "echo return loss enhancement at " << rate << " Hz over the first 500 ms of the reply after 10 s "
              << "of silence: " << at_once << " dB\n";
    // Measured 50.1 dB (16 kHz) and 48.3 dB (24 kHz); a canceller that starts afresh after the
    // silence removes 25 to 27 dB there, one that resumes two blocks late 5 dB.
    EXPECT_GE(at_once, 40.0);
}

// The devices as they really run: the speakers play each 40 ms piece when the device reaches it,
// and a playback thread that runs late leaves the device silent until it catches up, which
// delays everything after it; the sink stamps each piece with when it is heard (off by a few
// milliseconds). The microphone captures without a break, except while it is switched off.
struct DeviceRun {
    struct Stall {
        double at_seconds; // the piece due then is late...
        double seconds; // ...by this much
    };
    std::vector<Stall> stalls;
    double microphone_off_from = 0.0; // seconds; empty range for none
    double microphone_off_to = 0.0;
};

// What the canceller made of each block, with the block's capture time from the start.
struct TimedBlocks {
    std::vector<double> seconds;
    std::vector<std::vector<double>> raw;
    std::vector<std::vector<double>> cleaned;

    // Echo return loss enhancement over the blocks captured in [from, to).
    [[nodiscard]] double enhancement(double from, double to) const
    {
        double before = 0.0;
        double after = 0.0;
        for (std::size_t b = 0; b < seconds.size(); ++b) {
            if (seconds[b] >= from && seconds[b] < to) {
                before += power(raw[b], 0, raw[b].size());
                after += power(cleaned[b], 0, cleaned[b].size());
            }
        }
        return decibels(before / std::max(1e-9, after));
    }
};

TimedBlocks run_devices(EchoCanceller& canceller, const CompanionVoice& voice, double seconds, const DeviceRun& run)
{
    const int rate = canceller.microphone_rate_hz();
    const double piece_seconds = BLOCK_MS / 1000.0;
    const auto pieces = static_cast<std::size_t>(seconds / piece_seconds);
    // When each piece is heard, from the start, and when the sink hands it over: once written,
    // as the device makes room, two pieces before it is heard; a thread that ran late finds the
    // device empty and hands the next pieces over at once.
    constexpr double DEVICE_BUFFER_SECONDS = 0.08;
    std::vector<double> heard(pieces);
    std::vector<double> handed(pieces);
    double delay = 0.0;
    double woke = 0.0;
    for (std::size_t k = 0; k < pieces; ++k) {
        const double due = static_cast<double>(k) * piece_seconds;
        for (const DeviceRun::Stall& stall : run.stalls) {
            if (due >= stall.at_seconds && due - piece_seconds < stall.at_seconds) {
                delay += stall.seconds;
                woke = due + delay;
            }
        }
        heard[k] = due + delay;
        handed[k] = std::max(woke, heard[k] - DEVICE_BUFFER_SECONDS);
    }
    // What the speakers play at `t`: the voice of the piece being heard, or silence.
    const auto speakers = [&](double t) {
        const auto next = std::upper_bound(heard.begin(), heard.end(), t);
        if (next == heard.begin()) {
            return 0.0;
        }
        const auto k = static_cast<std::size_t>(next - heard.begin() - 1);
        const double into = t - heard[k];
        return into < piece_seconds ? voice.at(static_cast<double>(k) * piece_seconds + into) : 0.0;
    };
    const double taps[][2] = { { 0.050, 0.35 }, { 0.053, 0.12 }, { 0.061, 0.05 } };

    std::mt19937 wobble(3);
    std::uniform_real_distribution<double> estimate_error(-0.005, 0.005);
    const std::size_t play_block = PLAYBACK_RATE * BLOCK_MS / 1000;
    const std::size_t mic_block = static_cast<std::size_t>(rate) * BLOCK_MS / 1000;
    const auto blocks = static_cast<std::size_t>(seconds / piece_seconds);
    TimedBlocks out;
    std::size_t k = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const double captured = static_cast<double>(b) * piece_seconds;
        // Every piece the sink has handed over by the time this block is delivered.
        while (k < pieces && handed[k] <= captured + piece_seconds) {
            std::string pcm(play_block * 2, '\0');
            for (std::size_t i = 0; i < play_block; ++i) {
                const auto value = static_cast<std::int16_t>(
                    voice.at(static_cast<double>(k) * piece_seconds + static_cast<double>(i) / PLAYBACK_RATE));
                std::memcpy(pcm.data() + 2 * i, &value, 2);
            }
            canceller.add_playback(pcm, START_SECONDS + heard[k] + estimate_error(wobble));
            ++k;
        }
        if (captured >= run.microphone_off_from && captured < run.microphone_off_to) {
            continue;
        }
        std::vector<double> raw(mic_block, 0.0);
        for (std::size_t i = 0; i < mic_block; ++i) {
            const double t = captured + static_cast<double>(i) / rate;
            for (const auto& tap : taps) {
                raw[i] += tap[1] * speakers(t - tap[0]);
            }
        }
        std::string block = to_pcm(raw, 0, mic_block);
        canceller.process_microphone(block, START_SECONDS + captured + estimate_error(wobble));
        out.seconds.push_back(captured);
        out.raw.push_back(from_pcm(to_pcm(raw, 0, mic_block)));
        out.cleaned.push_back(from_pcm(block));
    }
    return out;
}

TEST_P(EchoCancellerTest, TheEchoStaysRemovedWhenPlaybackRunsLateOrTheMicrophoneWasOff)
{
    EchoCanceller canceller(GetParam(), tuning_from_environment());
    DeviceRun run;
    // Late by more than the device holds, twice: the device falls silent, and the rest of the
    // reply is heard later.
    run.stalls = { { 4.0, 0.15 }, { 7.0, 0.3 } };
    // Off for a second while the companion talks: what it said meanwhile must not be taken for
    // what the microphone hears next.
    run.microphone_off_from = 10.0;
    run.microphone_off_to = 11.0;
    const TimedBlocks blocks = run_devices(canceller, CompanionVoice(13), 14.0, run);

    const double settled = blocks.enhancement(2.5, 4.0);
    const double after_stalls = blocks.enhancement(4.5, 10.0);
    const double after_microphone_off = blocks.enhancement(11.5, 14.0);
    std::cout << "echo return loss enhancement at " << GetParam() << " Hz: " << settled << " dB settled, "
              << after_stalls << " dB after the late playback, " << after_microphone_off
              << " dB after the microphone was off\n";
    // Measured 23.5 and 27.0 dB settled, 20.7 and 21.9 dB after the late playback, 37.9 and
    // 38.4 dB after the microphone was off (16 and 24 kHz). Reference paired with the microphone
    // by sample count instead kept the second of far end played while the microphone was off and
    // fed it to the blocks after, which left 4 to 7 dB for seconds.
    EXPECT_GE(settled, 20.0);
    EXPECT_GE(after_stalls, 18.0);
    EXPECT_GE(after_microphone_off, 20.0);
}

INSTANTIATE_TEST_SUITE_P(BothMicrophones, EchoCancellerTest, ::testing::Values(16000, 24000));

} // namespace
} // namespace brivane
