// One 40 ms microphone chunk (960 samples of PCM16) from RealtimeClient::send_audio until its
// frame is in the socket's queue: Base64, JSON, the bound check and the hand-over, all on the
// calling thread (the microphone's, in a session). The client is connected to the local fake
// service over TLS, as in a session. Besides the latency, the caller's CPU time per chunk is
// reported (cpu_*): the same work without the time the thread spent waiting for a core.

#include "gpt/realtime_client.h"
#include "support/fake_realtime_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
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

    Event ready;
    RealtimeClientCallbacks callbacks;
    callbacks.on_session_ready = [&] { ready.set(); };
    RealtimeClientTuning tuning;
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
    std::vector<double> cpu_us;
    samples_us.reserve(static_cast<std::size_t>(state.max_iterations));
    cpu_us.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        // Each chunk finds the socket's queue empty, as the microphone's next block does 40 ms later.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (client.unsent_bytes() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double cpu_before = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (!client.send_audio(chunk)) {
            state.SkipWithError("chunk refused");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu_us.push_back((thread_cpu_seconds() - cpu_before) * 1e6);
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
    if (!cpu_us.empty()) {
        state.counters["cpu_median_us"] = percentile(cpu_us, 0.50);
        state.counters["cpu_p99_us"] = percentile(cpu_us, 0.99);
    }
}
BENCHMARK(BM_SendAudioToSocket)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace
