#pragma once
// Plays PCM16 mono 24 kHz chunks on one output device. Chunks are queued (600 at most; a full
// queue holds the writer back) and written by the sink's playback thread "audio-output-{name}"
// with blocking writes of at most one device buffer (BLOCK_SIZE frames, 40 ms) each, which pace it
// at the device's speed. Volume and the device's channel count are applied per chunk. played_ms
// counts each buffer as the device takes it, so an interrupted reply can be cut where playback
// stopped; clear takes effect at the next buffer.
//
// Life cycle: construct (opens nothing), start once, then write / begin_response /
// finish_response / clear / set_volume from any thread, stop (safe twice) from any thread but the
// playback thread. A sink is not started again after stop.

#include "audio/output_stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brivane {

class PcmOutputSink {
public:
    static constexpr int SAMPLE_RATE = 24000;
    static constexpr int BLOCK_SIZE = 960;
    static constexpr std::size_t AUDIO_BUFFER_CHUNKS = 600;
    static constexpr double QUEUE_PUT_TIMEOUT_SECONDS = 0.2;
    static constexpr int TRAILING_SILENCE_MS = 300;
    static constexpr double QUEUE_GET_TIMEOUT_SECONDS = 0.1;
    static constexpr double THREAD_JOIN_TIMEOUT_SECONDS = 1.5;
    // How long stop waits for the device to let go of the stream before abandoning it.
    static constexpr double STREAM_STOP_TIMEOUT_SECONDS = 2.0;

    using ErrorCallback = std::function<void(const std::string& message)>;
    // Receives every piece as it is handed to the device: PCM16 mono 24 kHz after the volume,
    // before the channel count is applied. Runs on the playback thread; must return quickly.
    using PlaybackTap = std::function<void(std::string_view pcm)>;
    // Receives every piece once the device has taken it, with the time its first sample is heard
    // (monotonic seconds, common/clock.h): PCM16 mono 24 kHz after the volume. Runs on the
    // playback thread; must return quickly.
    using HeardTap = std::function<void(std::string_view pcm, double heard_at)>;

    // `open_stream` opens the device at start; by default a PortAudio stream.
    explicit PcmOutputSink(std::string name, std::string device_id = {}, double volume = 1.0,
        ErrorCallback on_error = {}, OutputStreamOpener open_stream = {});
    ~PcmOutputSink();
    PcmOutputSink(const PcmOutputSink&) = delete;
    PcmOutputSink& operator=(const PcmOutputSink&) = delete;

    // Opens and starts the device stream and the playback thread. On failure reports
    // "{name} を開始できません: {reason}" through on_error and returns false; writes are then dropped.
    bool start();

    // Sets the receiver of what the device plays; call before start.
    void set_playback_tap(PlaybackTap tap);
    // Sets the receiver of what the device plays and when it is heard; call before start.
    void set_heard_tap(HeardTap tap);

    // Queues a copy of the chunk; waits (in steps of 0.2 s) while the queue is full, until there is
    // room or the sink stops. Returns at once for an empty chunk, before start and after stop.
    void write(std::string_view pcm);

    void begin_response();
    // Queues 300 ms of silence after a started reply, so that its last sound is not cut off.
    void finish_response();
    // Drops every queued chunk at once and the rest of the chunk being written (the buffer in the
    // device write still plays), and resets the reply's count.
    void clear();
    void set_volume(double volume);
    [[nodiscard]] double volume() const;

    // Milliseconds of source audio the device took since begin_response or clear.
    [[nodiscard]] std::int64_t played_ms() const;
    // True while a chunk waits in the queue or is being written (until clear or stop).
    [[nodiscard]] bool is_playing() const;

    // Stops the playback thread (waiting at most 1.5 s) and the stream, which is closed even when
    // stopping fails; that failure is returned. Never waits for a stuck device for ever.
    bool stop(std::string* error_text = nullptr);

    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] int channels() const;

    // Applies the volume (samples scaled, truncated toward zero) and the channel count (two
    // channels get every sample twice) to a chunk; a trailing odd byte is ignored. At volume 1.0
    // on one channel the chunk is copied unchanged.
    static void convert_chunk(std::string_view pcm, double volume, int channels, std::string& out);
    [[nodiscard]] static std::string convert_chunk(std::string_view pcm, double volume, int channels);

    struct State;

private:
    const std::string m_name;
    const std::string m_device_id;
    const OutputStreamOpener m_open_stream;
    std::shared_ptr<State> m_state; // shared with the playback thread
    std::mutex m_lifecycle_mutex; // serialises start and stop; guards the two below
    std::shared_ptr<OutputStream> m_stream; // also held by the playback thread while it runs
    std::thread m_thread;
};

} // namespace brivane
