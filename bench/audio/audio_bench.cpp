// The audio paths that run per 40 ms block: the output's volume and channel conversion, and the
// microphone's block handling (copy, level, hand-off) on the device thread.

#include "audio/microphone.h"
#include "audio/pcm_output_sink.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string chunk_40ms()
{
    std::string pcm(960 * 2, '\0');
    for (int i = 0; i < 960; ++i) {
        const auto sample = static_cast<std::int16_t>(12000 * std::sin(i * 0.115));
        std::memcpy(pcm.data() + 2 * i, &sample, 2);
    }
    return pcm;
}

void convert(benchmark::State& state, double volume, int channels)
{
    const std::string pcm = chunk_40ms();
    std::string out;
    for (auto _ : state) {
        brivane::PcmOutputSink::convert_chunk(pcm, volume, channels, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ConvertChunk_Volume_TwoChannels(benchmark::State& state)
{
    convert(state, 0.7, 2);
}
void BM_ConvertChunk_Volume_OneChannel(benchmark::State& state)
{
    convert(state, 0.7, 1);
}
void BM_ConvertChunk_FullVolume_TwoChannels(benchmark::State& state)
{
    convert(state, 1.0, 2);
}

void BM_MicrophoneBlock(benchmark::State& state)
{
    std::vector<std::int16_t> block(960);
    for (int i = 0; i < 960; ++i) {
        block[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(8000 * std::sin(i * 0.115));
    }
    // The hand-off a controller does: move the block into a queue slot.
    std::string handed_off;
    double level = 0.0;
    double now = 0.0;
    brivane::MicrophoneBase::Context context;
    context.callbacks.on_audio = [&](std::string pcm) { handed_off = std::move(pcm); };
    context.callbacks.on_level = [&](double value) { level = value; };
    context.clock = [&now] { return now += 0.04; };
    for (auto _ : state) {
        brivane::MicrophoneBase::process_block(context, block.data(), block.size());
        benchmark::DoNotOptimize(handed_off.data());
    }
    benchmark::DoNotOptimize(level);
}

BENCHMARK(BM_ConvertChunk_Volume_TwoChannels);
BENCHMARK(BM_ConvertChunk_Volume_OneChannel);
BENCHMARK(BM_ConvertChunk_FullVolume_TwoChannels);
BENCHMARK(BM_MicrophoneBlock);

} // namespace
