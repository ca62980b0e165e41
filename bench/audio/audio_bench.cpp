// The audio paths that run per 40 ms block: the output's volume and channel conversion, and the
// microphone's block handling on the device thread (copy, level, the queue push and the level
// signal of a session).

#include "audio/microphone.h"
#include "audio/pcm_output_sink.h"

#include "common/bounded_queue.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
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

// What a block costs the device thread in a session: process_block's copy and level, then the
// controller's callbacks as they run there: the Realtime client's copy of the chunk into its
// bounded queue (drained by a sender thread, as in a session) and the level handed to the GUI
// thread as a queued call, which is what emitting the controller's level signal to a widget does.
void BM_MicrophoneBlock(benchmark::State& state)
{
    std::vector<std::int16_t> block(960);
    for (int i = 0; i < 960; ++i) {
        block[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(8000 * std::sin(i * 0.115));
    }
    brivane::BoundedQueue<std::string> queue(40);
    std::atomic<bool> draining { true };
    std::thread sender([&] {
        while (draining.load()) {
            benchmark::DoNotOptimize(queue.pop_for(0.1));
        }
    });
    QThread gui;
    QObject level_receiver;
    level_receiver.moveToThread(&gui);
    gui.start();
    std::atomic<double> shown_level { 0.0 };

    double now = 0.0;
    brivane::MicrophoneBase::Context context;
    context.callbacks.on_audio = [&](brivane::MicrophoneBlock block) { (void)queue.try_push(std::string(block.pcm)); };
    context.callbacks.on_level = [&](double value) {
        QMetaObject::invokeMethod(
            &level_receiver, [&shown_level, value] { shown_level.store(value); }, Qt::QueuedConnection);
    };
    context.clock = [&now] { return now += 0.04; };
    for (auto _ : state) {
        brivane::MicrophoneBase::process_block(context, block.data(), block.size());
    }
    draining.store(false);
    sender.join();
    gui.quit();
    gui.wait();
    benchmark::DoNotOptimize(shown_level.load());
}

BENCHMARK(BM_ConvertChunk_Volume_TwoChannels);
BENCHMARK(BM_ConvertChunk_Volume_OneChannel);
BENCHMARK(BM_ConvertChunk_FullVolume_TwoChannels);
BENCHMARK(BM_MicrophoneBlock);

} // namespace

int main(int argc, char** argv)
{
    // Queued calls need the application object, as in the program.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
