#include "audio/pcm_output_sink.h"

#include "audio/portaudio_output_stream.h"
#include "common/clock.h"
#include "common/event.h"
#include "common/thread_name.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace brivane {

static_assert(std::endian::native == std::endian::little, "PCM chunks are handled as native 16-bit samples");

namespace {

double clamp_volume(double volume)
{
    if (std::isnan(volume)) {
        return 0.0;
    }
    return std::clamp(volume, 0.0, 1.0);
}

} // namespace

struct PcmOutputSink::State {
    std::string name;
    ErrorCallback on_error;
    PlaybackTap playback_tap; // set before start, then read by the playback thread only
    HeardTap heard_tap; // likewise
    Event thread_done;
    std::atomic<double> volume { 1.0 };
    std::atomic<int> channels { 1 };

    mutable std::mutex mutex; // guards everything below
    std::condition_variable chunk_added;
    std::condition_variable room_made;
    std::deque<std::string> queue;
    // Chunks queued or being written; what is_playing reports. clear and stop set it to zero.
    std::size_t pending = 0;
    // Raised by clear and stop: the chunk being written then ends at its next buffer and is no
    // longer counted.
    std::uint64_t generation = 0;
    bool running = false; // from start until stop or a device error
    bool response_started = false;
    std::int64_t written_bytes = 0;

    void report(const std::string& message) const
    {
        if (on_error) {
            on_error(message);
        }
    }

    // Drops what is queued and what is left of the chunk being written. Needs the lock.
    void drop_everything_locked()
    {
        queue.clear();
        pending = 0;
        ++generation;
        response_started = false;
        written_bytes = 0;
    }
};

namespace {

// Writes one chunk to the device, one buffer at a time, counting each buffer the device took
// while the chunk's generation lasts. Returns false with the reason when the device failed.
bool play_chunk(PcmOutputSink::State& state, OutputStream& stream, const std::string& chunk, std::uint64_t generation,
    std::string& converted, std::string& tapped, std::string& error)
{
    const int channels = stream.channels();
    const double volume = state.volume.load();
    std::string_view samples = chunk;
    if (volume != 1.0 || channels != 1) {
        PcmOutputSink::convert_chunk(chunk, volume, channels, converted);
        samples = converted;
    }
    // The tap hears one channel after the volume: the samples themselves on a one-channel
    // device, otherwise the chunk at the same volume.
    std::string_view mono = samples;
    if ((state.playback_tap || state.heard_tap) && channels != 1) {
        PcmOutputSink::convert_chunk(chunk, volume, 1, tapped);
        mono = tapped;
    }
    const std::size_t frame_bytes = 2U * static_cast<std::size_t>(channels);
    const std::size_t frames = samples.size() / frame_bytes;
    for (std::size_t done = 0; done < frames;) {
        {
            std::lock_guard lock(state.mutex);
            if (state.generation != generation || !state.running) {
                return true;
            }
        }
        const std::size_t piece = std::min<std::size_t>(PcmOutputSink::BLOCK_SIZE, frames - done);
        if (state.playback_tap) {
            state.playback_tap(mono.substr(done * 2, piece * 2));
        }
        if (!stream.write(samples.data() + done * frame_bytes, static_cast<unsigned long>(piece), &error)) {
            return false;
        }
        if (state.heard_tap) {
            // The piece ends what the device holds: it is heard once the rest has played.
            const double heard_end = monotonic_seconds() + stream.output_delay_seconds();
            state.heard_tap(
                mono.substr(done * 2, piece * 2), heard_end - static_cast<double>(piece) / PcmOutputSink::SAMPLE_RATE);
        }
        done += piece;
        std::lock_guard lock(state.mutex);
        if (state.generation == generation) {
            state.written_bytes += static_cast<std::int64_t>(piece) * 2;
        }
    }
    return true;
}

void run_playback(PcmOutputSink::State& state, OutputStream& stream)
{
    std::string converted;
    std::string tapped;
    std::string error;
    std::unique_lock lock(state.mutex);
    while (state.running) {
        if (state.queue.empty()) {
            state.chunk_added.wait_for(lock, std::chrono::duration<double>(PcmOutputSink::QUEUE_GET_TIMEOUT_SECONDS));
            continue;
        }
        const std::string chunk = std::move(state.queue.front());
        state.queue.pop_front();
        const std::uint64_t generation = state.generation;
        lock.unlock();
        state.room_made.notify_one();

        const bool played = play_chunk(state, stream, chunk, generation, converted, tapped, error);

        lock.lock();
        if (!played) {
            state.running = false;
            state.drop_everything_locked();
            lock.unlock();
            state.room_made.notify_all();
            state.report(state.name + " の音声再生エラー: " + error);
            return;
        }
        if (state.generation == generation && state.pending > 0) {
            --state.pending;
        }
    }
}

} // namespace

PcmOutputSink::PcmOutputSink(
    std::string name, std::string device_id, double volume, ErrorCallback on_error, OutputStreamOpener open_stream)
    : m_name(std::move(name))
    , m_device_id(std::move(device_id))
    , m_open_stream(open_stream ? std::move(open_stream) : OutputStreamOpener(open_portaudio_output_stream))
    , m_state(std::make_shared<State>())
{
    m_state->name = m_name;
    m_state->on_error = std::move(on_error);
    m_state->volume.store(clamp_volume(volume));
}

PcmOutputSink::~PcmOutputSink()
{
    stop();
}

bool PcmOutputSink::start()
{
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (m_stream) {
        return true;
    }
    std::string failure;
    std::unique_ptr<OutputStream> stream = m_open_stream(m_device_id, SAMPLE_RATE, BLOCK_SIZE, &failure);
    if (!stream) {
        m_state->report(m_name + " を開始できません: " + failure);
        return false;
    }
    m_stream = std::move(stream);
    m_state->channels.store(m_stream->channels());
    {
        std::lock_guard lock(m_state->mutex);
        m_state->running = true;
    }
    m_state->thread_done.clear();
    m_thread = std::thread([state = m_state, stream = m_stream] {
        set_current_thread_name("audio-output-" + state->name);
        run_playback(*state, *stream);
        state->thread_done.set();
    });
    return true;
}

void PcmOutputSink::set_playback_tap(PlaybackTap tap)
{
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (!m_stream) {
        m_state->playback_tap = std::move(tap);
    }
}

void PcmOutputSink::set_heard_tap(HeardTap tap)
{
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (!m_stream) {
        m_state->heard_tap = std::move(tap);
    }
}

void PcmOutputSink::write(std::string_view pcm)
{
    if (pcm.empty()) {
        return;
    }
    std::string chunk(pcm);
    {
        std::unique_lock lock(m_state->mutex);
        while (m_state->running && m_state->queue.size() >= AUDIO_BUFFER_CHUNKS) {
            m_state->room_made.wait_for(lock, std::chrono::duration<double>(QUEUE_PUT_TIMEOUT_SECONDS));
        }
        if (!m_state->running) {
            return;
        }
        m_state->queue.push_back(std::move(chunk));
        ++m_state->pending;
    }
    m_state->chunk_added.notify_one();
}

void PcmOutputSink::begin_response()
{
    std::lock_guard lock(m_state->mutex);
    m_state->response_started = true;
    m_state->written_bytes = 0;
}

void PcmOutputSink::finish_response()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->response_started || !m_state->running) {
            return;
        }
    }
    const std::string silence(static_cast<std::size_t>(SAMPLE_RATE) * TRAILING_SILENCE_MS / 1000 * 2, '\0');
    write(silence);
}

void PcmOutputSink::clear()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->drop_everything_locked();
    }
    m_state->room_made.notify_all();
}

void PcmOutputSink::set_volume(double volume)
{
    m_state->volume.store(clamp_volume(volume));
}

double PcmOutputSink::volume() const
{
    return m_state->volume.load();
}

std::int64_t PcmOutputSink::played_ms() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->written_bytes * 1000 / (2 * SAMPLE_RATE);
}

bool PcmOutputSink::is_playing() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running && m_state->pending > 0;
}

int PcmOutputSink::channels() const
{
    return m_state->channels.load();
}

bool PcmOutputSink::stop(std::string* error_text)
{
    std::lock_guard lifecycle(m_lifecycle_mutex);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->running = false;
        m_state->drop_everything_locked();
    }
    m_state->chunk_added.notify_all();
    m_state->room_made.notify_all();

    std::function<void()> finish_thread;
    if (m_thread.joinable()) {
        if (m_state->thread_done.wait_for(THREAD_JOIN_TIMEOUT_SECONDS)) {
            m_thread.join();
        } else {
            // The thread is stuck in a device write. The stream must outlive that write, so the
            // helper that stops the stream first waits for the thread.
            finish_thread = [thread = std::make_shared<std::thread>(std::move(m_thread))] { thread->join(); };
        }
    }
    std::shared_ptr<OutputStream> stream = std::move(m_stream);
    if (!stream) {
        if (finish_thread) {
            std::thread(std::move(finish_thread)).detach();
        }
        return true;
    }
    OutputStream& device = *stream;
    return device.stop(std::move(finish_thread), std::move(stream), STREAM_STOP_TIMEOUT_SECONDS, error_text);
}

void PcmOutputSink::convert_chunk(std::string_view pcm, double volume, int channels, std::string& out)
{
    volume = clamp_volume(volume);
    if (volume == 1.0 && channels == 1) {
        out.assign(pcm.data(), pcm.size() - pcm.size() % 2);
        return;
    }
    const std::size_t count = pcm.size() / 2;
    const std::size_t repeat = channels >= 2 ? 2 : 1;
    out.resize(count * 2 * repeat);
    const auto* source = reinterpret_cast<const unsigned char*>(pcm.data());
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    const bool scale = volume != 1.0;
    for (std::size_t i = 0; i < count; ++i) {
        std::int16_t sample = 0;
        std::memcpy(&sample, source + 2 * i, 2);
        if (scale) {
            const double scaled = std::trunc(static_cast<double>(sample) * volume);
            sample = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
        }
        for (std::size_t c = 0; c < repeat; ++c) {
            std::memcpy(target + 2 * (i * repeat + c), &sample, 2);
        }
    }
}

std::string PcmOutputSink::convert_chunk(std::string_view pcm, double volume, int channels)
{
    std::string out;
    convert_chunk(pcm, volume, channels, out);
    return out;
}

} // namespace brivane
