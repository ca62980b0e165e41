#include "audio/pcm_output_sink.h"
#include "audio_test_support.h"
#include "gated_output_stream.h"
#include "support/wait_until.h"

#include "common/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

namespace brivane {
namespace {

using test::audio_server_available;
using test::device_id_named;
using test::NO_AUDIO_SERVER;
using test::PulseRecorder;
using test::tone_pcm;

// Builds raw native-endian 16-bit PCM, two bytes per sample, so expected outputs can be written as
// sample lists; an empty list gives an empty string.
std::string pcm_of(std::initializer_list<std::int16_t> samples)
{
    std::string pcm(samples.size() * 2, '\0');
    std::memcpy(pcm.data(), std::data(samples), pcm.size());
    return pcm;
}

TEST(PcmOutputSinkConversion, AppliesVolumeAndChannels)
{
    struct Case {
        const char* what;
        std::string input;
        double volume;
        int channels;
        std::string expected;
    };
    // Half volume scales and then truncates toward zero: 32767 * 0.5 = 16383.5 becomes 16383, -3 *
    // 0.5 = -1.5 becomes -1, and 1 * 0.5 becomes 0. With two channels each scaled sample is
    // written twice, so the output is twice the input's length.
    const std::vector<Case> cases = {
        { "full volume mono is unchanged", pcm_of({ 1, -2, 32767, -32768 }), 1.0, 1, pcm_of({ 1, -2, 32767, -32768 }) },
        { "half volume truncates toward zero", pcm_of({ 32767, -32768, -3, 3, 1 }), 0.5, 1,
            pcm_of({ 16383, -16384, -1, 1, 0 }) },
        { "volume 0 silences", pcm_of({ 1000, -1000, 32767 }), 0.0, 1, pcm_of({ 0, 0, 0 }) },
        { "two channels get every sample twice", pcm_of({ 5, -7 }), 1.0, 2, pcm_of({ 5, 5, -7, -7 }) },
        { "volume and two channels", pcm_of({ 101, -101 }), 0.5, 2, pcm_of({ 50, 50, -50, -50 }) },
        { "trailing odd byte is ignored", pcm_of({ 9 }) + std::string(1, '\x7f'), 1.0, 1, pcm_of({ 9 }) },
        { "odd byte ignored with conversion", pcm_of({ 9 }) + std::string(1, '\x7f'), 1.0, 2, pcm_of({ 9, 9 }) },
        { "volume above 1 is clamped", pcm_of({ 20000, -20000 }), 3.0, 1, pcm_of({ 20000, -20000 }) },
        { "negative volume is clamped", pcm_of({ 20000 }), -1.0, 1, pcm_of({ 0 }) },
        { "empty chunk", "", 0.5, 2, "" },
    };
    for (const Case& c : cases) {
        // The comparison is byte for byte, so a stray trailing byte or a wrong channel order fails
        // the case.
        EXPECT_EQ(PcmOutputSink::convert_chunk(c.input, c.volume, c.channels), c.expected) << c.what;
    }
}

TEST(PcmOutputSinkConversion, VolumeIsClampedWhenSet)
{
    // The constructor clamps the volume into [0, 1] as set_volume does, so 1.7 reads back as 1.0.
    PcmOutputSink sink("Monitor", "", 1.7);
    EXPECT_EQ(sink.volume(), 1.0);
    sink.set_volume(-0.5);
    EXPECT_EQ(sink.volume(), 0.0);
    sink.set_volume(0.25);
    EXPECT_EQ(sink.volume(), 0.25);
}

TEST(PcmOutputSinkIdle, CallsBeforeStartAndAfterStopDoNothing)
{
    std::vector<std::string> errors;
    PcmOutputSink sink("Monitor", "", 1.0, [&](const std::string& message) { errors.push_back(message); });
    sink.write(tone_pcm(0.04, 440, 1000));
    sink.begin_response();
    sink.finish_response();
    EXPECT_FALSE(sink.is_playing());
    EXPECT_EQ(sink.played_ms(), 0);
    EXPECT_TRUE(sink.stop());
    EXPECT_TRUE(sink.stop());
    EXPECT_TRUE(errors.empty());
}

// Samples numbered 0, 1, 2, ... so that every write shows which part of a chunk it carries.
std::string counting_pcm(std::size_t samples, std::int16_t first = 0)
{
    // The sample value wraps every 1000 samples so that first + 999 still fits in int16_t. A
    // 1920-byte buffer therefore starts at a known value: the second buffer of a chunk starts at
    // 960 and the third at 920.
    std::string pcm(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        const auto value = static_cast<std::int16_t>(first + static_cast<std::int16_t>(i % 1000));
        std::memcpy(pcm.data() + 2 * i, &value, 2);
    }
    return pcm;
}

// m_gate is declared before m_sink, so it is built first and destroyed last; the sink never
// outlives the gate its opener refers to.
class PcmOutputSinkGated : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_sink.start()); }

    test::OutputGate m_gate;
    PcmOutputSink m_sink { "Monitor", "", 1.0, {}, m_gate.opener() };
};

TEST_F(PcmOutputSinkGated, AChunkIsWrittenOneDeviceBufferAtATimeAndCountsWhilePlaying)
{
    m_sink.begin_response();
    // 4800 bytes split into device buffers of 1920, 1920 and 960 bytes.
    const std::string chunk = counting_pcm(2400); // 100 ms: two full buffers and a half one
    m_sink.write(chunk);
    EXPECT_TRUE(m_sink.is_playing());
    // The first buffer is now held inside the gate's write and has not returned, so nothing has
    // been counted yet.
    ASSERT_TRUE(m_gate.wait_for_writes(1));
    // The queue is empty now; the chunk in the device write still counts as playing.
    EXPECT_TRUE(m_sink.is_playing());
    EXPECT_EQ(m_sink.played_ms(), 0);

    m_gate.allow(1);
    ASSERT_TRUE(m_gate.wait_for_writes(2));
    EXPECT_TRUE(m_sink.is_playing());
    // played_ms grows only when a device write returns: one 1920-byte buffer at 24 kHz mono is 40
    // ms.
    EXPECT_EQ(m_sink.played_ms(), 40);
    m_gate.allow(2);
    // Polls with a deadline so that a sink that never goes quiet fails the test instead of hanging
    // it.
    const double deadline = monotonic_seconds() + 10.0;
    while (m_sink.is_playing() && monotonic_seconds() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(m_sink.is_playing());
    EXPECT_EQ(m_sink.played_ms(), 100);
    const std::vector<std::string> writes = m_gate.writes();
    ASSERT_EQ(writes.size(), 3U);
    EXPECT_EQ(writes[0], chunk.substr(0, 1920));
    EXPECT_EQ(writes[1], chunk.substr(1920, 1920));
    EXPECT_EQ(writes[2], chunk.substr(3840));
}

TEST(PcmOutputSinkHeard, EachPieceIsReportedOnceTakenWithWhenItWillBeHeard)
{
    test::OutputGate gate;
    // The gate reports a 0.5 s device delay, which the sink uses to predict when each piece will
    // be heard.
    gate.set_output_delay(0.5);
    PcmOutputSink sink("Monitor", "", 1.0, {}, gate.opener());
    struct Heard {
        std::string pcm;
        double at;
        double reported; // when the tap ran
    };
    std::mutex mutex;
    std::vector<Heard> heard;
    sink.set_heard_tap([&](std::string_view pcm, double at) {
        std::lock_guard lock(mutex);
        heard.push_back({ std::string(pcm), at, monotonic_seconds() });
    });
    ASSERT_TRUE(sink.start());
    const std::string chunk = counting_pcm(2400); // 100 ms: pieces of 40, 40 and 20 ms
    sink.write(chunk);
    // The first piece is held in the gate's write, and the tap has not run for it yet.
    ASSERT_TRUE(gate.wait_for_writes(1));
    {
        // Not yet taken by the device.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(heard.empty());
    }
    gate.allow(3);
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 3;
    }));
    sink.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard[0].pcm, chunk.substr(0, 1920));
    EXPECT_EQ(heard[1].pcm, chunk.substr(1920, 1920));
    EXPECT_EQ(heard[2].pcm, chunk.substr(3840));
    // Each piece ends what the device holds: its first sample is heard the device's delay after
    // it was taken, less the piece itself.
    const double durations[] = { 0.04, 0.04, 0.02 };
    for (std::size_t i = 0; i < heard.size(); ++i) {
        // For the 40 ms first piece reported at time t, the expected time is at most t + 0.5 -
        // 0.04 = t + 0.46; the lower bound leaves a second of slack for scheduling.
        EXPECT_LE(heard[i].at, heard[i].reported + 0.5 - durations[i] + 1e-6) << i;
        EXPECT_GT(heard[i].at, heard[i].reported + 0.5 - durations[i] - 1.0) << i;
    }
}

TEST_F(PcmOutputSinkGated, ClearStopsTheChunkBeingWrittenAtItsNextBuffer)
{
    m_sink.begin_response();
    // 4800 samples are 9600 bytes, five 1920-byte buffers; the next write waits in the queue
    // behind them.
    m_sink.write(counting_pcm(4800)); // 200 ms, five buffers
    m_sink.write(counting_pcm(960)); // queued behind it
    m_gate.allow(2);
    // Two buffers have returned (80 ms) and the third is held in the gate.
    ASSERT_TRUE(m_gate.wait_for_writes(3)); // the third buffer is in the device
    EXPECT_EQ(m_sink.played_ms(), 80);

    // clear drops the queued chunk and the rest of the current one and resets played_ms, even
    // though a buffer is still in the device.
    m_sink.clear();
    EXPECT_FALSE(m_sink.is_playing());
    EXPECT_EQ(m_sink.played_ms(), 0);

    // The buffer in the device finishes, uncounted; the rest of the chunk and the queued one
    // are dropped, so the next write is the next chunk.
    m_sink.begin_response();
    const std::string next = counting_pcm(960, 5000);
    m_sink.write(next);
    EXPECT_TRUE(m_sink.is_playing());
    // One allowance releases the old buffer held in the gate, which returns uncounted; the other
    // releases the new chunk, which is the fourth write.
    m_gate.allow(2);
    ASSERT_TRUE(m_gate.wait_for_writes(4));
    const double deadline = monotonic_seconds() + 10.0;
    while (m_sink.is_playing() && monotonic_seconds() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(m_sink.is_playing());
    // Only the new 960-sample chunk counts, 40 ms, not the old buffer that finished after clear.
    EXPECT_EQ(m_sink.played_ms(), 40);
    const std::vector<std::string> writes = m_gate.writes();
    ASSERT_EQ(writes.size(), 4U);
    EXPECT_EQ(writes[3], next);
}

TEST_F(PcmOutputSinkGated, StopEndsAWriteThatWaitsInTheDevice)
{
    m_sink.write(counting_pcm(960));
    ASSERT_TRUE(m_gate.wait_for_writes(1));
    // stop must return even though the device write is still held by the gate; afterwards writes
    // are ignored, so the gate never sees a second one.
    EXPECT_TRUE(m_sink.stop());
    EXPECT_FALSE(m_sink.is_playing());
    m_sink.write(counting_pcm(960));
    EXPECT_FALSE(m_sink.is_playing());
    EXPECT_EQ(m_gate.writes().size(), 1U);
}

class PcmOutputSinkDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests that need a real server are skipped when none is reachable, not failed.
        if (!audio_server_available()) {
            GTEST_SKIP() << NO_AUDIO_SERVER;
        }
        m_monitor_id = device_id_named("monitor_out", "output");
        ASSERT_FALSE(m_monitor_id.empty()) << "the test server's monitor_out device is missing";
    }

    // Writes the PCM in 40 ms chunks, as the model's audio arrives.
    static void write_in_chunks(PcmOutputSink& sink, const std::string& pcm)
    {
        // Slices of 1920 bytes (40 ms); the last slice may be shorter.
        for (std::size_t offset = 0; offset < pcm.size(); offset += 1920) {
            sink.write(std::string_view(pcm).substr(offset, 1920));
        }
    }

    // Polls every 5 ms and returns false once the deadline passes while the sink is still playing.
    static bool wait_until_quiet(const PcmOutputSink& sink, double seconds)
    {
        const double deadline = monotonic_seconds() + seconds;
        while (sink.is_playing()) {
            if (monotonic_seconds() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::string m_monitor_id;
    std::vector<std::string> m_errors;
    PcmOutputSink::ErrorCallback collect_errors()
    {
        return [this](const std::string& message) { m_errors.push_back(message); };
    }
};

TEST_F(PcmOutputSinkDevice, PlayedTimeCountsTheReplyAndTrailingSilence)
{
    PcmOutputSink sink("Monitor", m_monitor_id, 1.0, collect_errors());
    ASSERT_TRUE(sink.start());
    // The monitor_out device is opened with two channels, so the sink duplicates each mono sample.
    EXPECT_EQ(sink.channels(), 2);

    // finish_response without a started reply adds nothing.
    sink.finish_response();
    EXPECT_FALSE(sink.is_playing());

    sink.begin_response();
    const double started = monotonic_seconds();
    write_in_chunks(sink, tone_pcm(1.0, 440, 8000));
    EXPECT_TRUE(sink.is_playing());
    ASSERT_TRUE(wait_until_quiet(sink, 5.0));
    const double elapsed = monotonic_seconds() - started;
    // One second of tone is 24000 samples, counted as 1000 ms once every device write has
    // returned.
    EXPECT_EQ(sink.played_ms(), 1000);
    // Blocking writes pace playback at the device's speed.
    EXPECT_GT(elapsed, 0.7);

    // Each finish_response on a started reply adds 300 ms of trailing silence to the played time:
    // 1000, then 1300, then 1600.
    sink.finish_response();
    ASSERT_TRUE(wait_until_quiet(sink, 5.0));
    EXPECT_EQ(sink.played_ms(), 1300);
    sink.finish_response();
    ASSERT_TRUE(wait_until_quiet(sink, 5.0));
    EXPECT_EQ(sink.played_ms(), 1600);

    sink.clear();
    EXPECT_EQ(sink.played_ms(), 0);
    sink.finish_response(); // the reply was cleared
    EXPECT_FALSE(sink.is_playing());
    EXPECT_EQ(sink.played_ms(), 0);

    EXPECT_TRUE(sink.stop());
    sink.write(tone_pcm(0.04, 440, 1000));
    EXPECT_FALSE(sink.is_playing());
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

TEST_F(PcmOutputSinkDevice, RecordingHoldsTheAudioAtTheSetVolumeOnBothChannels)
{
    // Records the monitor source of monitor_out as interleaved stereo while the sink plays.
    PulseRecorder recorder("monitor_out.monitor", 2);
    ASSERT_TRUE(recorder.start());
    PcmOutputSink sink("Monitor", m_monitor_id, 0.5, collect_errors());
    // The tap hears each piece as it goes to the device: one channel, after the volume.
    std::mutex tapped_mutex;
    std::string tapped;
    std::size_t largest_piece = 0;
    sink.set_playback_tap([&](std::string_view pcm) {
        std::lock_guard lock(tapped_mutex);
        tapped.append(pcm);
        largest_piece = std::max(largest_piece, pcm.size());
    });
    ASSERT_TRUE(sink.start());
    const std::string tone = tone_pcm(1.0, 440, 20000);
    write_in_chunks(sink, tone);
    ASSERT_TRUE(wait_until_quiet(sink, 5.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(sink.stop());
    recorder.stop();
    {
        std::lock_guard lock(tapped_mutex);
        EXPECT_EQ(tapped, PcmOutputSink::convert_chunk(tone, 0.5, 1));
        // No piece handed to the tap is larger than one device block of BLOCK_SIZE samples, two
        // bytes each.
        EXPECT_LE(largest_piece, static_cast<std::size_t>(PcmOutputSink::BLOCK_SIZE) * 2);
    }

    const std::vector<std::int16_t> recorded = recorder.samples();
    // More than one second of stereo frames at 24 kHz, 24000 frames or 48000 interleaved samples.
    ASSERT_GT(recorded.size(), 2U * 24000U);
    // Left and right carry the same samples.
    std::size_t differing = 0;
    std::vector<std::int16_t> left;
    // Splits the interleaved recording, counting frames whose left and right samples differ.
    for (std::size_t i = 0; i + 1 < recorded.size(); i += 2) {
        differing += recorded[i] != recorded[i + 1] ? 1 : 0;
        left.push_back(recorded[i]);
    }
    EXPECT_EQ(differing, 0U);
    // The tone, at half its amplitude, is in the recording (the test sinks run at 24 kHz, so
    // nothing is resampled on the way).
    const std::vector<std::int16_t> expected = test::to_samples(PcmOutputSink::convert_chunk(tone, 0.5, 1));
    // Every 20 ms piece of the tone is found sample for sample. Pieces, not the whole: on a busy
    // machine the device may run dry for a moment, which puts a gap into the recording.
    const std::size_t piece = 480;
    std::size_t found = 0;
    // Each 480-sample (20 ms) piece of the expected tone is searched for at every offset of the
    // left channel, allowing a difference of one per sample. Of the 50 pieces in one second, at
    // least 45 must be found.
    for (std::size_t start = 0; start + piece <= expected.size(); start += piece) {
        for (std::size_t offset = 0; offset + piece <= left.size(); ++offset) {
            std::size_t i = 0;
            while (i < piece && std::abs(left[offset + i] - expected[start + i]) <= 1) {
                ++i;
            }
            if (i == piece) {
                ++found;
                break;
            }
        }
    }
    EXPECT_GE(found, expected.size() / piece * 9 / 10) << "the tone at half volume is not in the recording";
    const auto peak
        = std::max_element(left.begin(), left.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); });
    // The peak must fall between 9990 and 10000, the expected level of the tone at half volume.
    EXPECT_LE(std::abs(*peak), 10000);
    EXPECT_GE(std::abs(*peak), 9990);
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(PcmOutputSinkDevice, StartFollowsTheIdentifierConvention)
{
    // Not a position: the default device, which plays; its thread carries the sink's name.
    PcmOutputSink by_default("Monitor", "abc", 1.0, collect_errors());
    ASSERT_TRUE(by_default.start());
    const auto thread_named = [](const std::string& wanted) {
        bool named = false;
        // Scans the comm file of every thread in the process, looking for one whose name is the
        // wanted one.
        if (DIR* tasks = opendir("/proc/self/task"); tasks != nullptr) {
            while (dirent* entry = readdir(tasks)) {
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                named = named || name == wanted;
            }
            closedir(tasks);
        }
        return named;
    };
    bool named = false;
    // The output thread may not have set its name yet, so this retries for about a second.
    for (int attempt = 0; attempt < 100 && !named; ++attempt) {
        named = thread_named("audio-output-Mo"); // the system keeps 15 bytes of a name
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(named);
    by_default.begin_response();
    by_default.write(tone_pcm(0.08, 440, 1000));
    ASSERT_TRUE(wait_until_quiet(by_default, 5.0));
    EXPECT_EQ(by_default.played_ms(), 80);
    EXPECT_TRUE(by_default.stop());
    EXPECT_TRUE(m_errors.empty());

    // A position that holds no device.
    PcmOutputSink missing("OBS", "4096", 1.0, collect_errors());
    // Position 4096 holds no device, so start fails and reports one error that begins with the
    // sink's name.
    EXPECT_FALSE(missing.start());
    ASSERT_EQ(m_errors.size(), 1U);
    // rfind with position 0 is a starts-with check; the device's own message follows the prefix.
    EXPECT_EQ(m_errors[0].rfind("OBS を開始できません: ", 0), 0U) << m_errors[0];
    missing.write(tone_pcm(0.04, 440, 1000));
    // After a failed start, writes are ignored as they are before start.
    EXPECT_FALSE(missing.is_playing());
}

TEST_F(PcmOutputSinkDevice, AFullQueueHoldsTheWriterUntilStop)
{
    PcmOutputSink sink("Monitor", m_monitor_id, 1.0, collect_errors());
    ASSERT_TRUE(sink.start());
    // One-second chunks, written as fast as the sink takes them. The device plays at most one a
    // second, so once 600 wait in the queue the writer can only get ahead as fast as that.
    const std::string second = tone_pcm(1.0, 440, 1000);
    std::atomic<std::size_t> written { 0 };
    std::atomic<bool> done { false };
    const double started = monotonic_seconds();
    auto writer = std::async(std::launch::async, [&] {
        while (!done) {
            sink.write(second);
            ++written;
        }
    });
    const double deadline = started + 60.0;
    // Waits until the writer has passed the queue's capacity, which shows that writes were
    // accepted while the device plays.
    while (written < PcmOutputSink::AUDIO_BUFFER_CHUNKS && monotonic_seconds() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(written.load(), PcmOutputSink::AUDIO_BUFFER_CHUNKS);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The device drains about one one-second chunk per second, so the writer may get ahead by at
    // most the capacity plus that many chunks and a margin of two. After 3.2 s, for example, the
    // bound is AUDIO_BUFFER_CHUNKS + 6.
    const std::size_t bound
        = PcmOutputSink::AUDIO_BUFFER_CHUNKS + 2 + static_cast<std::size_t>(std::ceil(monotonic_seconds() - started));
    EXPECT_LE(written.load(), bound) << "writes were not held back by the full queue";
    EXPECT_TRUE(sink.is_playing());

    // done is set first so the writer leaves its loop once stop releases its blocked write; the
    // five-second wait checks that stop really releases it.
    done = true;
    sink.stop();
    EXPECT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "stop left the writer waiting";
    EXPECT_FALSE(sink.is_playing());
    EXPECT_TRUE(m_errors.empty());
}

} // namespace
} // namespace brivane
