#include "audio/gemini_microphone.h"
#include "audio/microphone.h"
#include "audio_test_support.h"

#include "common/clock.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace brivane {
namespace {

using test::audio_server_available;
using test::device_id_named;
using test::NO_AUDIO_SERVER;
using test::wait_until;

// What a microphone delivered, collected from the device thread.
struct Received {
    std::mutex mutex;
    std::vector<std::size_t> block_sizes;
    std::vector<double> levels;
    std::vector<std::string> errors;
    double last_block_level = 0.0;

    MicrophoneCallbacks callbacks()
    {
        return {
            [this](MicrophoneBlock block) {
                const std::string& pcm = block.pcm;
                std::lock_guard lock(mutex);
                block_sizes.push_back(pcm.size());
                std::vector<std::int16_t> samples(pcm.size() / 2);
                std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
                last_block_level = MicrophoneBase::compute_level(samples);
            },
            [this](double level) {
                std::lock_guard lock(mutex);
                levels.push_back(level);
            },
            [this](const std::string& message) {
                std::lock_guard lock(mutex);
                errors.push_back(message);
            },
        };
    }
};

TEST(MicrophoneLevel, FollowsTheRootMeanSquare)
{
    struct Case {
        const char* what;
        std::vector<std::int16_t> samples;
        double expected;
    };
    const std::vector<Case> cases = {
        { "no samples", {}, 0.0 },
        { "digital silence", std::vector<std::int16_t>(960, 0), 0.0 },
        { "full-scale square wave", { 32767, -32768, 32767, -32768 }, 1.0 },
        { "a third of full scale reads as full", std::vector<std::int16_t>(960, 10923), 1.0 },
        { "a tenth of full scale", std::vector<std::int16_t>(960, -3277), 3277.0 / 32768.0 * 3.0 },
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(MicrophoneBase::compute_level(c.samples), c.expected, 1e-6) << c.what;
    }
}

TEST(MicrophoneBlock, DeliversWhileEnabledAndReportsTheLevelEverySixtyMilliseconds)
{
    double now = 1000.0;
    Received received;
    MicrophoneBase::Context context;
    context.callbacks = received.callbacks();
    context.clock = [&now] { return now; };
    const std::vector<std::int16_t> block(960, 3277);

    // Six 40 ms blocks: the level is reported for the first and then every second block.
    for (int i = 0; i < 6; ++i) {
        MicrophoneBase::process_block(context, block.data(), block.size());
        now += 0.04;
    }
    EXPECT_EQ(received.block_sizes, std::vector<std::size_t>(6, 1920));
    ASSERT_EQ(received.levels.size(), 3U);
    EXPECT_NEAR(received.levels[0], 0.3, 0.001);

    // Disabled: nothing is delivered and the level reads 0 at the same rate.
    context.enabled = false;
    for (int i = 0; i < 6; ++i) {
        MicrophoneBase::process_block(context, block.data(), block.size());
        now += 0.04;
    }
    EXPECT_EQ(received.block_sizes.size(), 6U);
    EXPECT_EQ(received.levels,
        (std::vector<double> { received.levels[0], received.levels[1], received.levels[2], 0.0, 0.0, 0.0 }));

    // A block that comes with a device warning is still delivered; the warning is only counted on
    // the audio thread and reported by the status step.
    context.enabled = true;
    MicrophoneBase::process_block(context, block.data(), block.size(), 0x2);
    EXPECT_TRUE(received.errors.empty());
    EXPECT_EQ(received.block_sizes.size(), 7U);
    MicrophoneBase::report_device_status(context);
    EXPECT_EQ(received.errors, std::vector<std::string> { "マイク警告: input overflow" });

    // A block without data is dropped with a conversion error.
    MicrophoneBase::process_block(context, nullptr, 960);
    ASSERT_EQ(received.errors.size(), 2U);
    EXPECT_EQ(received.errors[1].rfind("マイクデータ変換エラー: ", 0), 0U) << received.errors[1];
    EXPECT_EQ(received.block_sizes.size(), 7U);
}

TEST(MicrophoneBlock, DeviceWarningsAreReportedOncePerKindEveryTenSecondsWithTheirCount)
{
    DeviceStatusTally tally;
    EXPECT_TRUE(tally.take_due(100.0).empty());
    // A device that overflows on every 40 ms block, and underflows once.
    tally.count(0x2);
    tally.count(0x1 | 0x2);
    EXPECT_EQ(tally.take_due(100.0),
        (std::vector<std::string> { "マイク警告: input underflow", "マイク警告: input overflow（2回）" }));
    for (int block = 0; block < 250; ++block) {
        tally.count(0x2);
    }
    struct Case {
        double now;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        { 100.04, {} }, { 109.99, {} }, { 110.0, { "マイク警告: input overflow（250回）" } },
        { 125.0, {} }, // nothing new since
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tally.take_due(c.now), c.lines) << c.now;
    }
    tally.count(0x2);
    tally.count(0x100);
    EXPECT_EQ(tally.take_due(125.0),
        (std::vector<std::string> { "マイク警告: input overflow", "マイク警告: device status" }));
}

TEST(MicrophoneBlock, DescribesDeviceStatusFlags)
{
    EXPECT_EQ(MicrophoneBase::status_flags_text(0), "");
    EXPECT_EQ(MicrophoneBase::status_flags_text(0x2), "input overflow");
    EXPECT_EQ(MicrophoneBase::status_flags_text(0x3), "input underflow, input overflow");
}

TEST(MicrophoneIdle, StopWithoutStartDoesNothing)
{
    Microphone microphone;
    EXPECT_TRUE(microphone.enabled());
    EXPECT_TRUE(microphone.stop());
    EXPECT_TRUE(microphone.stop());
    microphone.set_enabled(false);
    EXPECT_FALSE(microphone.enabled());
}

class MicrophoneDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!audio_server_available()) {
            GTEST_SKIP() << NO_AUDIO_SERVER;
        }
    }

    // A clock that moves on one 40 ms block at every reading. The microphone reads it once per
    // block, so the level reports follow the blocks delivered, however late and bunched the
    // device thread delivers them.
    static MonotonicClock block_clock()
    {
        auto readings = std::make_shared<std::atomic<int>>(0);
        return [readings] {
            // The microphone's status thread reads the clock too; only the device's reads (one
            // per block) move it on.
            std::array<char, 16> name {};
            ::pthread_getname_np(::pthread_self(), name.data(), name.size());
            if (std::string_view(name.data()) == "mic-status") {
                return 0.04 * static_cast<double>(readings->load());
            }
            return 0.04 * static_cast<double>(readings->fetch_add(1));
        };
    }

    // Runs the microphone until what it delivered satisfies `done` (or a generous deadline
    // passes), then stops it.
    template <typename Mic, typename Done> static void capture_until(Mic& microphone, Received& received, Done done)
    {
        std::string error;
        ASSERT_TRUE(microphone.start(&error)) << error;
        EXPECT_TRUE(microphone.is_running());
        EXPECT_TRUE(wait_until(
            [&] {
                std::lock_guard lock(received.mutex);
                return done(received);
            },
            30.0))
            << "the microphone did not deliver in time";
        EXPECT_TRUE(microphone.stop(&error)) << error;
        EXPECT_FALSE(microphone.is_running());
    }
};

TEST_F(MicrophoneDevice, BothFormatsCaptureSteadyBlocksOfTheTestTone)
{
    const std::string tone_id = device_id_named("test_mic", "input");
    ASSERT_FALSE(tone_id.empty());
    // Two seconds of audio from each.
    const auto fifty_blocks = [](const Received& received) { return received.block_sizes.size() >= 50; };
    Received gpt;
    Microphone microphone(tone_id, gpt.callbacks(), block_clock());
    capture_until(microphone, gpt, fifty_blocks);
    Received gemini;
    GeminiMicrophone gemini_microphone(tone_id, gemini.callbacks(), block_clock());
    capture_until(gemini_microphone, gemini, fifty_blocks);

    for (auto* received : { &gpt, &gemini }) {
        const std::size_t expected_size = received == &gpt ? 1920 : 1280;
        std::lock_guard lock(received->mutex);
        EXPECT_GE(received->block_sizes.size(), 50U);
        for (const std::size_t size : received->block_sizes) {
            ASSERT_EQ(size, expected_size);
        }
        EXPECT_GT(received->last_block_level, 0.0);
        ASSERT_FALSE(received->levels.empty());
        EXPECT_GT(received->levels.back(), 0.0);
        // A level for the first block and then every 60 ms of audio: every second block.
        EXPECT_EQ(received->levels.size(), (received->block_sizes.size() + 1) / 2);
    }
}

TEST_F(MicrophoneDevice, SilenceReadsZeroAndADisabledMicrophoneDeliversNothing)
{
    Received silent;
    Microphone silent_microphone(device_id_named("silent_mic", "input"), silent.callbacks(), block_clock());
    capture_until(silent_microphone, silent, [](const Received& received) { return received.levels.size() >= 5; });
    {
        std::lock_guard lock(silent.mutex);
        EXPECT_GE(silent.block_sizes.size(), 9U);
        ASSERT_FALSE(silent.levels.empty());
        EXPECT_EQ(*std::max_element(silent.levels.begin(), silent.levels.end()), 0.0);
    }

    // The level is still reported while disabled, so it tells how many blocks went by.
    Received disabled;
    Microphone disabled_microphone(device_id_named("test_mic", "input"), disabled.callbacks(), block_clock());
    disabled_microphone.set_enabled(false);
    capture_until(disabled_microphone, disabled, [](const Received& received) { return received.levels.size() >= 5; });
    std::lock_guard lock(disabled.mutex);
    EXPECT_TRUE(disabled.block_sizes.empty());
    ASSERT_FALSE(disabled.levels.empty());
    EXPECT_EQ(*std::max_element(disabled.levels.begin(), disabled.levels.end()), 0.0);
}

TEST_F(MicrophoneDevice, IdentifiersOtherThanPositionsOpenTheDefaultDevice)
{
    // The default source of the test server is the tone.
    Received received;
    Microphone microphone("abc", received.callbacks());
    capture_until(microphone, received, [](const Received& r) { return r.last_block_level > 0.0; });
    std::lock_guard lock(received.mutex);
    EXPECT_FALSE(received.block_sizes.empty());
    EXPECT_GT(received.last_block_level, 0.0);
}

TEST_F(MicrophoneDevice, AMissingDeviceFailsToStart)
{
    Received received;
    Microphone microphone("4096", received.callbacks());
    std::string error;
    EXPECT_FALSE(microphone.start(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(microphone.is_running());
    EXPECT_TRUE(microphone.stop());
}

TEST_F(MicrophoneDevice, StopReturnsWhenTheDeviceStopsDelivering)
{
    // A pipe source whose pipe nobody writes to: the device delivers nothing at all.
    const std::string dry_id = device_id_named("dry_mic", "input");
    ASSERT_FALSE(dry_id.empty());
    Received received;
    auto microphone = std::make_unique<Microphone>(dry_id, received.callbacks());
    std::string error;
    if (!microphone->start(&error)) {
        GTEST_SKIP() << "the dry source cannot be opened here: " << error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = monotonic_seconds();
    microphone->stop(&error);
    const double stop_seconds = monotonic_seconds() - before;
    microphone.reset();
    // The bound is the point of the test, not a speed goal: without it stop never returns.
    EXPECT_LE(stop_seconds, MicrophoneBase::STOP_TIMEOUT_SECONDS + 1.0);
}

} // namespace
} // namespace brivane
