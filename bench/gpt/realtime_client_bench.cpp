// One 40 ms microphone chunk (960 samples of PCM16) from RealtimeClient::send_audio until the
// sender thread has handed its frame to the socket: queue hand-off, Base64, JSON, send. The
// client is connected to the local fake service over TLS, as in a session. Besides the latency,
// the sender thread's own CPU time per frame is reported (sender_cpu_*).

#include "gpt/realtime_client.h"
#include "support/fake_realtime_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

using namespace brivane;

double thread_cpu_seconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_SendAudioToSocket(benchmark::State& state)
{
    test::trust_test_ca();
    test::FakeRealtimeServer server;
    if (!server.start()) {
        state.SkipWithError("the fake service did not start");
        return;
    }
    ::setenv(RealtimeClient::URL_OVERRIDE_VARIABLE, server.base_url().c_str(), 1);

    // The sender thread reports each frame it handed to the socket, with its own CPU time then;
    // the caller sleeps on a condition variable meanwhile, so it leaves both cores to the client.
    std::mutex mutex;
    std::condition_variable frame_sent;
    int frames_sent = 0;
    std::vector<double> sender_cpu_seconds;
    sender_cpu_seconds.reserve(static_cast<std::size_t>(state.max_iterations) + 1);
    Event ready;
    RealtimeClientCallbacks callbacks;
    callbacks.on_session_ready = [&] { ready.set(); };
    RealtimeClientTuning tuning;
    tuning.on_audio_frame_sent = [&] {
        const double cpu = thread_cpu_seconds();
        {
            std::lock_guard lock(mutex);
            ++frames_sent;
            sender_cpu_seconds.push_back(cpu);
        }
        frame_sent.notify_one();
    };
    RealtimeClientConfig config;
    config.api_key = "sk-bench";
    config.model = "gpt-realtime";
    config.voice = "marin";
    RealtimeClient client(config, callbacks, tuning);
    client.start();
    if (!ready.wait_for(10.0)) {
        state.SkipWithError("no session");
        return;
    }

    std::string chunk(960 * 2, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>((i * 37) & 0xff);
    }
    std::vector<double> samples_us;
    samples_us.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        const int before = frames_sent;
        const auto start = std::chrono::steady_clock::now();
        if (!client.send_audio(chunk)) {
            state.SkipWithError("chunk refused");
            break;
        }
        if (!frame_sent.wait_for(lock, std::chrono::seconds(10), [&] { return frames_sent > before; })) {
            state.SkipWithError("no frame sent");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples_us.push_back(seconds * 1e6);
    }
    client.stop();
    const auto percentile = [](std::vector<double>& values, double q) {
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
    };
    if (!samples_us.empty()) {
        state.counters["median_us"] = percentile(samples_us, 0.50);
        state.counters["p99_us"] = percentile(samples_us, 0.99);
        state.counters["max_us"] = samples_us.back();
    }
    // The sender thread's CPU time from one frame handed over to the next: waking for the chunk,
    // Base64, the JSON frame and handing it to the WebSocket layer.
    std::vector<double> cpu_per_frame_us;
    for (std::size_t i = 1; i < sender_cpu_seconds.size(); ++i) {
        cpu_per_frame_us.push_back((sender_cpu_seconds[i] - sender_cpu_seconds[i - 1]) * 1e6);
    }
    if (!cpu_per_frame_us.empty()) {
        state.counters["sender_cpu_median_us"] = percentile(cpu_per_frame_us, 0.50);
        state.counters["sender_cpu_p99_us"] = percentile(cpu_per_frame_us, 0.99);
    }
}
BENCHMARK(BM_SendAudioToSocket)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace
