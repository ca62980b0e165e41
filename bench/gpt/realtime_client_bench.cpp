// One 40 ms microphone chunk (960 samples of PCM16) from RealtimeClient::send_audio until the
// sender thread has handed its frame to the socket: queue hand-off, Base64, JSON, send. The
// client is connected to the local fake service over TLS, as in a session.

#include "gpt/realtime_client.h"
#include "support/fake_realtime_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace brivane;

void BM_SendAudioToSocket(benchmark::State& state)
{
    test::trust_test_ca();
    test::FakeRealtimeServer server;
    if (!server.start()) {
        state.SkipWithError("the fake service did not start");
        return;
    }
    ::setenv(RealtimeClient::URL_OVERRIDE_VARIABLE, server.base_url().c_str(), 1);

    std::atomic<int> frames_sent { 0 };
    Event ready;
    RealtimeClientCallbacks callbacks;
    callbacks.on_session_ready = [&] { ready.set(); };
    RealtimeClientTuning tuning;
    tuning.on_audio_frame_sent = [&] { frames_sent.fetch_add(1, std::memory_order_release); };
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
        const int before = frames_sent.load(std::memory_order_acquire);
        const auto start = std::chrono::steady_clock::now();
        if (!client.send_audio(chunk)) {
            state.SkipWithError("chunk refused");
            break;
        }
        while (frames_sent.load(std::memory_order_acquire) == before) {
            std::this_thread::yield();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples_us.push_back(seconds * 1e6);
    }
    client.stop();
    if (!samples_us.empty()) {
        std::sort(samples_us.begin(), samples_us.end());
        const auto at = [&](double q) {
            return samples_us[std::min(samples_us.size() - 1, static_cast<std::size_t>(q * samples_us.size()))];
        };
        state.counters["median_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        state.counters["max_us"] = samples_us.back();
    }
}
BENCHMARK(BM_SendAudioToSocket)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace
