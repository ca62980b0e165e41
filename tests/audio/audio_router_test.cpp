#include "audio/audio_router.h"
#include "audio_test_support.h"
#include "gated_output_stream.h"

#include "common/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace brivane {
namespace {

using test::audio_server_available;
using test::device_id_named;
using test::NO_AUDIO_SERVER;
using test::PulseRecorder;
using test::tone_pcm;

class AudioRouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!audio_server_available()) {
            GTEST_SKIP() << NO_AUDIO_SERVER;
        }
        m_monitor_id = device_id_named("monitor_out", "output");
        m_obs_id = device_id_named("obs_out", "output");
        ASSERT_FALSE(m_monitor_id.empty());
        ASSERT_FALSE(m_obs_id.empty());
    }

    PcmOutputSink::ErrorCallback collect_errors()
    {
        return [this](const std::string& message) {
            std::lock_guard lock(m_mutex);
            m_errors.push_back(message);
        };
    }

    static bool wait_until_quiet(const AudioRouter& router, double seconds)
    {
        const double deadline = monotonic_seconds() + seconds;
        while (router.is_playing()) {
            if (monotonic_seconds() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    static std::size_t loud_samples(const std::vector<std::int16_t>& samples)
    {
        return static_cast<std::size_t>(
            std::count_if(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(s) > 100; }));
    }

    std::string m_monitor_id;
    std::string m_obs_id;
    std::mutex m_mutex;
    std::vector<std::string> m_errors;
};

// Two outputs that took different amounts of the reply: the cut is where the one that played
// the most stopped, whichever output that is.
TEST(AudioRouterPlayedTime, InterruptReturnsTheLargerPlayedTimeOfTheTwoOutputs)
{
    struct Case {
        int monitor_blocks;
        int obs_blocks;
    };
    for (const Case c : { Case { 3, 7 }, Case { 7, 3 }, Case { 5, 5 }, Case { 0, 2 } }) {
        test::OutputGate monitor;
        test::OutputGate obs;
        AudioRouter router({}, [&](const std::string& device, int rate, int channels, std::string* error) {
            return (device == "monitor" ? monitor : obs).opener()(device, rate, channels, error);
        });
        ASSERT_TRUE(router.start({ .monitor_device = "monitor", .obs_device = "obs", .obs_enabled = true }));
        router.begin_response();
        const std::string block(static_cast<std::size_t>(PcmOutputSink::BLOCK_SIZE) * 2, '\x01');
        for (int i = 0; i < 12; ++i) {
            router.write(block);
        }
        monitor.allow(c.monitor_blocks);
        obs.allow(c.obs_blocks);
        // Each device has taken its allowed blocks once the next one waits in it.
        ASSERT_TRUE(monitor.wait_for_writes(static_cast<std::size_t>(c.monitor_blocks) + 1));
        ASSERT_TRUE(obs.wait_for_writes(static_cast<std::size_t>(c.obs_blocks) + 1));
        const std::int64_t block_ms = 1000LL * PcmOutputSink::BLOCK_SIZE / PcmOutputSink::SAMPLE_RATE;
        EXPECT_EQ(router.interrupt(), block_ms * std::max(c.monitor_blocks, c.obs_blocks))
            << c.monitor_blocks << " / " << c.obs_blocks;
        EXPECT_TRUE(router.stop());
    }
}

TEST_F(AudioRouterTest, PlaysOnBothOutputsAndInterruptReturnsTheLargerPlayedTime)
{
    PulseRecorder monitor_recording("monitor_out.monitor", 2);
    PulseRecorder obs_recording("obs_out.monitor", 2);
    ASSERT_TRUE(monitor_recording.start());
    ASSERT_TRUE(obs_recording.start());

    AudioRouter router(collect_errors());
    ASSERT_TRUE(router.start({ .monitor_device = m_monitor_id,
        .monitor_enabled = true,
        .monitor_volume = 1.0,
        .obs_device = m_obs_id,
        .obs_enabled = true,
        .obs_volume = 0.5 }));
    EXPECT_EQ(router.active_outputs(), (std::vector<std::string> { "Monitor", "OBS" }));

    router.begin_response();
    const std::string chunk = tone_pcm(0.04, 440, 16000);
    for (int i = 0; i < 100; ++i) { // 4 s of reply
        router.write(chunk);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(router.is_playing());
    const std::int64_t played_ms = router.interrupt();
    EXPECT_GT(played_ms, 0);
    EXPECT_LT(played_ms, 4000);
    ASSERT_TRUE(wait_until_quiet(router, 1.0)) << "queues were not emptied";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(router.stop());
    monitor_recording.stop();
    obs_recording.stop();

    // Both outputs played the reply, the OBS output at half volume, and stopped early.
    const auto monitor = monitor_recording.samples();
    const auto obs = obs_recording.samples();
    const auto peak = [](const std::vector<std::int16_t>& samples) {
        int peak = 0;
        for (const std::int16_t s : samples) {
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        }
        return peak;
    };
    EXPECT_NEAR(peak(monitor), 16000, 2);
    EXPECT_NEAR(peak(obs), 8000, 2);
    EXPECT_LT(loud_samples(monitor), 2U * 24000U * 3U);
    EXPECT_GT(loud_samples(monitor), 0U);
    // The played time is what the speakers took of the reply: what the recording heard, within
    // about two device blocks.
    // (The recording has two channels.)
    EXPECT_NEAR(static_cast<double>(played_ms), static_cast<double>(loud_samples(monitor)) / 48.0, 100.0);
    EXPECT_GT(loud_samples(obs), 0U);
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(AudioRouterTest, TheSwitchDropsAudioButKeepsTheCounts)
{
    AudioRouter router(collect_errors());
    ASSERT_TRUE(router.start({ .monitor_device = m_monitor_id }));
    router.begin_response();
    router.write(tone_pcm(0.2, 440, 8000));
    ASSERT_TRUE(wait_until_quiet(router, 5.0));
    EXPECT_EQ(router.interrupt(), 200);

    router.begin_response();
    router.write(tone_pcm(0.2, 440, 8000));
    ASSERT_TRUE(wait_until_quiet(router, 5.0));
    router.set_enabled(false);
    EXPECT_FALSE(router.enabled());
    router.write(tone_pcm(0.2, 440, 8000));
    router.finish_response();
    EXPECT_FALSE(router.is_playing());
    // Switching off clears the outputs; begin_response still resets them while off.
    EXPECT_EQ(router.interrupt(), 0);
    router.set_enabled(true);
    router.begin_response();
    router.write(tone_pcm(0.12, 440, 8000));
    router.finish_response();
    ASSERT_TRUE(wait_until_quiet(router, 5.0));
    EXPECT_EQ(router.interrupt(), 420);
    router.stop();
    // stop keeps the switch as it was.
    EXPECT_TRUE(router.enabled());
}

TEST_F(AudioRouterTest, VolumesAreAddressedWithoutRegardToCase)
{
    PulseRecorder obs_recording("obs_out.monitor", 2);
    ASSERT_TRUE(obs_recording.start());
    AudioRouter router(collect_errors());
    ASSERT_TRUE(router.start({ .monitor_device = m_monitor_id, .obs_device = m_obs_id, .obs_enabled = true }));
    router.set_volume("obs", 0.25);
    router.set_volume("speakers", 0.0); // no such output: nothing changes
    router.write(tone_pcm(0.2, 440, 20000));
    ASSERT_TRUE(wait_until_quiet(router, 5.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    router.stop();
    obs_recording.stop();
    int peak = 0;
    for (const std::int16_t s : obs_recording.samples()) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    EXPECT_NEAR(peak, 5000, 2);
}

TEST_F(AudioRouterTest, StartReportsWhichOutputsRun)
{
    struct Case {
        const char* what;
        AudioOutputsRequest request;
        bool started;
        std::vector<std::string> outputs;
        std::size_t errors;
    };
    const std::vector<Case> cases = {
        { "no output requested", { .monitor_enabled = false }, true, {}, 0 },
        { "the only output fails", { .monitor_device = "4096" }, false, {}, 1 },
        { "monitor fails, OBS runs", { .monitor_device = "4096", .obs_device = m_obs_id, .obs_enabled = true }, true,
            { "OBS" }, 1 },
        { "both on the same device",
            { .monitor_device = m_monitor_id, .obs_device = m_monitor_id, .obs_enabled = true }, true,
            { "Monitor", "OBS" }, 0 },
    };
    for (const Case& c : cases) {
        m_errors.clear();
        AudioRouter router(collect_errors());
        EXPECT_EQ(router.start(c.request), c.started) << c.what;
        EXPECT_EQ(router.active_outputs(), c.outputs) << c.what;
        EXPECT_EQ(m_errors.size(), c.errors) << c.what;
        router.write(tone_pcm(0.04, 440, 1000));
        if (c.outputs.empty()) {
            EXPECT_FALSE(router.is_playing()) << c.what;
            EXPECT_EQ(router.interrupt(), 0) << c.what;
        }
        EXPECT_TRUE(router.stop()) << c.what;
        EXPECT_TRUE(router.active_outputs().empty()) << c.what;
        EXPECT_TRUE(router.stop()) << c.what;
    }
}

TEST_F(AudioRouterTest, StartingAgainReplacesTheOutputs)
{
    AudioRouter router(collect_errors());
    ASSERT_TRUE(router.start({ .monitor_device = m_monitor_id, .obs_device = m_obs_id, .obs_enabled = true }));
    ASSERT_TRUE(router.start({ .monitor_enabled = false, .obs_device = m_obs_id, .obs_enabled = true }));
    EXPECT_EQ(router.active_outputs(), std::vector<std::string> { "OBS" });
    router.stop();
    EXPECT_TRUE(m_errors.empty());
}

} // namespace
} // namespace brivane
