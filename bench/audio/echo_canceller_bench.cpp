// The echo canceller's cost on the microphone thread: one 40 ms microphone block (four 10 ms
// frames) with the companion talking, for both microphones (goal: at most 300 us per 10 ms
// frame), and one while nothing has played for longer than the canceller waits before it steps
// aside, which is what an idle session pays.

#include "audio/echo_canceller.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

namespace {

std::string tone(int rate, int milliseconds, double frequency, double amplitude)
{
    const int count = rate * milliseconds / 1000;
    std::string pcm(static_cast<std::size_t>(count) * 2, '\0');
    for (int i = 0; i < count; ++i) {
        const auto sample
            = static_cast<std::int16_t>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
        std::memcpy(pcm.data() + 2 * i, &sample, 2);
    }
    return pcm;
}

void BM_EchoCanceller_Block40ms(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    brivane::EchoCanceller canceller(rate);
    const std::string played = tone(24000, 40, 220.0, 8000.0);
    const std::string heard = tone(rate, 40, 220.0, 3000.0);
    std::string block;
    double now = 1000.0; // both devices' time line, one block further each round
    for (auto _ : state) {
        canceller.add_playback(played, now);
        block = heard;
        canceller.process_microphone(block, now);
        now += 0.04;
        benchmark::DoNotOptimize(block.data());
    }
    // Four 10 ms frames per block: items_per_second counts frames, so a frame costs its inverse.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 4);
}
BENCHMARK(BM_EchoCanceller_Block40ms)->Arg(16000)->Arg(24000)->Unit(benchmark::kMicrosecond);

void BM_EchoCanceller_Block40msNothingPlaying(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    brivane::EchoCanceller canceller(rate);
    const std::string heard = tone(rate, 40, 220.0, 3000.0);
    std::string block;
    double now = 1000.0;
    // Past the fresh canceller's first second, which it always processes.
    for (int i = 0; i < 50; ++i) {
        block = heard;
        canceller.process_microphone(block, now);
        now += 0.04;
    }
    for (auto _ : state) {
        block = heard;
        canceller.process_microphone(block, now);
        now += 0.04;
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 4);
}
BENCHMARK(BM_EchoCanceller_Block40msNothingPlaying)->Arg(16000)->Arg(24000)->Unit(benchmark::kMicrosecond);

} // namespace
