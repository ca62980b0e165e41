// Barge-in: how long the player still hears the reply after the router is interrupted. Plays a
// steady tone on monitor_out of the test audio server, interrupts after a second, and finds in a
// recording of monitor_out.monitor when the tone ended, by the recording's arrival times. Needs
// the environment of scripts/test-env.sh.

#include "audio/audio_router.h"
#include "audio_test_support.h"

#include "common/clock.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

using namespace brivane;

int main()
{
    if (!test::audio_server_available()) {
        std::printf("barge-in: skipped, %s\n", test::NO_AUDIO_SERVER);
        return 0;
    }
    const std::string monitor_id = test::device_id_named("monitor_out", "output");
    std::vector<double> delays_ms;
    for (int round = 0; round < 10; ++round) {
        test::PulseRecorder recorder("monitor_out.monitor");
        if (!recorder.start()) {
            std::printf("barge-in: parec cannot start\n");
            return 1;
        }
        AudioRouter router;
        if (!router.start({ .monitor_device = monitor_id })) {
            std::printf("barge-in: the router cannot start\n");
            return 1;
        }
        router.begin_response();
        const std::string chunk = test::tone_pcm(0.04, 440, 16000);
        for (int i = 0; i < 75; ++i) { // 3 s of reply, written faster than real time
            router.write(chunk);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const double interrupted = monotonic_seconds();
        router.interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        router.stop();
        recorder.stop();

        const std::vector<std::int16_t> samples = recorder.samples();
        std::size_t last_loud = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (std::abs(samples[i]) > 1000) {
                last_loud = i;
            }
        }
        delays_ms.push_back((recorder.arrival_time_of(last_loud) - interrupted) * 1000.0);
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    std::printf("barge-in, interrupt to the last sound in the recording, 10 rounds: min %.0f ms, median %.0f ms, "
                "max %.0f ms (includes the recorder's own ~10 ms latency)\n",
        delays_ms.front(), delays_ms[delays_ms.size() / 2], delays_ms.back());
    return 0;
}
