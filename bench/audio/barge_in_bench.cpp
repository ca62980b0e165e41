// Barge-in and first sound, measured on the test audio server's monitor_out with a recording of
// monitor_out.monitor (its arrival times) as what the player heard:
// - how long the reply still sounds after AudioRouter::interrupt, with small (40 ms) and large
//   (1.2 s) chunks from the service;
// - the truncation error: the played time interrupt() reports (what the service is told was
//   heard) against how much of the tone the recording holds, counted in loud 10 ms steps as the
//   session tests count it, so that a gap in the sound is not counted as heard;
// - the first sound: from a fresh router's first write to the first sound in the recording.
// Needs the environment of scripts/test-env.sh.

#include "audio/audio_router.h"
#include "audio_test_support.h"

#include "common/clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

using namespace brivane;

namespace {

constexpr int ROUNDS = 10;
constexpr double REPLY_SECONDS = 3.0;
constexpr double INTERRUPT_AFTER_SECONDS = 1.2;
constexpr int LOUD = 1000; // a sample, or the RMS of a 10 ms step, louder than this is sound

struct Round {
    double tail_ms = 0; // interrupt to the last sound
    double truncation_error_ms = 0; // reported played time minus the tone heard
    double first_sound_ms = 0; // first write to the first sound
};

struct Summary {
    double min = 0;
    double median = 0;
    double max = 0;
};

Summary summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return { values.front(), values[values.size() / 2], values.back() };
}

bool run_round(const std::string& monitor_id, double chunk_seconds, Round& result)
{
    test::PulseRecorder recorder("monitor_out.monitor");
    if (!recorder.start()) {
        std::printf("barge-in: parec cannot start\n");
        return false;
    }
    AudioRouter router;
    if (!router.start({ .monitor_device = monitor_id })) {
        std::printf("barge-in: the router cannot start\n");
        return false;
    }
    router.begin_response();
    const std::string chunk = test::tone_pcm(chunk_seconds, 440, 16000);
    const int chunks = static_cast<int>(std::ceil(REPLY_SECONDS / chunk_seconds));
    const double first_write = monotonic_seconds();
    for (int i = 0; i < chunks; ++i) { // written faster than real time, as a service sends it
        router.write(chunk);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(INTERRUPT_AFTER_SECONDS));
    const double interrupted = monotonic_seconds();
    const std::int64_t reported_ms = router.interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    router.stop();
    recorder.stop();

    const std::vector<std::int16_t> samples = recorder.samples();
    std::size_t first_loud = samples.size();
    std::size_t last_loud = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > LOUD) {
            first_loud = std::min(first_loud, i);
            last_loud = i;
        }
    }
    if (first_loud == samples.size()) {
        std::printf("barge-in: nothing was heard\n");
        return false;
    }
    const auto heard_ms = static_cast<double>(recorder.loud_ms(LOUD));
    result.tail_ms = (recorder.arrival_time_of(last_loud) - interrupted) * 1000.0;
    result.truncation_error_ms = static_cast<double>(reported_ms) - heard_ms;
    result.first_sound_ms = (recorder.arrival_time_of(first_loud) - first_write) * 1000.0;
    return true;
}

} // namespace

int main()
{
    if (!test::audio_server_available()) {
        std::printf("barge-in: skipped, %s\n", test::NO_AUDIO_SERVER);
        return 0;
    }
    const std::string monitor_id = test::device_id_named("monitor_out", "output");
    for (const double chunk_seconds : { 0.04, 1.2 }) {
        std::vector<double> tails;
        std::vector<double> errors;
        std::vector<double> firsts;
        for (int round = 0; round < ROUNDS; ++round) {
            Round result;
            if (!run_round(monitor_id, chunk_seconds, result)) {
                return 1;
            }
            tails.push_back(result.tail_ms);
            errors.push_back(result.truncation_error_ms);
            firsts.push_back(result.first_sound_ms);
        }
        const Summary tail = summarise(tails);
        const Summary error = summarise(errors);
        const Summary first = summarise(firsts);
        std::printf("chunks of %.0f ms, %d rounds, interrupt %.1f s into a %.0f s reply:\n", chunk_seconds * 1000.0,
            ROUNDS, INTERRUPT_AFTER_SECONDS, REPLY_SECONDS);
        std::printf("  interrupt to the last sound: min %.0f ms, median %.0f ms, max %.0f ms\n", tail.min, tail.median,
            tail.max);
        std::printf("  reported played time minus the tone heard: min %+.0f ms, median %+.0f ms, max %+.0f ms\n",
            error.min, error.median, error.max);
        std::printf("  first write to the first sound: min %.0f ms, median %.0f ms, max %.0f ms (in order:", first.min,
            first.median, first.max);
        for (const double value : firsts) {
            std::printf(" %.0f", value);
        }
        std::printf(")\n");
    }
    std::printf("(times from the recording include the recorder's own ~10 ms latency)\n");
    return 0;
}
