#include "audio/pcm_output_sink.h"

#include "audio/portaudio_library.h"
#include "common/thread_name.h"

#include <portaudio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

namespace brivane {

static_assert(std::endian::native == std::endian::little, "PCM chunks are handled as native 16-bit samples");

namespace {

struct Chunk {
    std::string pcm;
    bool stop_marker = false;
};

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
    BoundedQueue<Chunk> queue { AUDIO_BUFFER_CHUNKS };
    Event stop_flag;
    Event thread_done;
    std::atomic<double> volume { 1.0 };
    std::atomic<void*> stream { nullptr };
    std::atomic<int> channels { 1 };

    mutable std::mutex mutex; // guards the three values below
    bool response_started = false;
    bool playback_active = false;
    std::int64_t written_bytes = 0;

    void report(const std::string& message) const
    {
        if (on_error) {
            on_error(message);
        }
    }
};

namespace {

void run_playback(const std::shared_ptr<PcmOutputSink::State>& state)
{
    std::string converted;
    while (!state->stop_flag.is_set()) {
        std::optional<Chunk> item = state->queue.pop_for(PcmOutputSink::QUEUE_GET_TIMEOUT_SECONDS);
        if (!item) {
            continue;
        }
        if (item->stop_marker || state->stop_flag.is_set()) {
            break;
        }
        void* stream = state->stream.load();
        if (stream == nullptr) {
            continue;
        }
        {
            std::lock_guard lock(state->mutex);
            state->playback_active = true;
        }
        const int channels = state->channels.load();
        const double volume = state->volume.load();
        std::string_view samples = item->pcm;
        if (volume != 1.0 || channels != 1) {
            PcmOutputSink::convert_chunk(item->pcm, volume, channels, converted);
            samples = converted;
        }
        const auto frames = static_cast<unsigned long>(samples.size() / (2U * static_cast<unsigned>(channels)));
        // An underflow only means the device ran short for a moment; the samples were taken.
        PaError result = frames > 0 ? Pa_WriteStream(stream, samples.data(), frames) : paNoError;
        if (result == paOutputUnderflowed) {
            result = paNoError;
        }
        {
            std::lock_guard lock(state->mutex);
            if (result == paNoError) {
                state->written_bytes += static_cast<std::int64_t>(item->pcm.size());
            }
            state->playback_active = false;
        }
        if (result != paNoError) {
            state->stop_flag.set();
            state->report(state->name + " の音声再生エラー: " + portaudio::error_text(result));
            break;
        }
    }
}

} // namespace

PcmOutputSink::PcmOutputSink(std::string name, std::string device_id, double volume, ErrorCallback on_error)
    : m_name(std::move(name))
    , m_device_id(std::move(device_id))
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
    if (m_state->stream.load() != nullptr) {
        return true;
    }
    auto fail = [this](const std::string& reason) {
        m_state->report(m_name + " を開始できません: " + reason);
        return false;
    };
    std::string failure;
    if (!portaudio::ensure_initialised(&failure)) {
        return fail(std::string(portaudio::LIBRARY_NAME) + " is not available: " + failure);
    }
    const int device = portaudio::resolve_device(m_device_id, false);
    if (device < 0) {
        return fail("no default output device");
    }
    const PaDeviceInfo* info = device < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr) {
        return fail(portaudio::error_text(paInvalidDevice) + " (" + std::to_string(device) + ")");
    }
    const int channels = info->maxOutputChannels >= 2 ? 2 : 1;
    PaStreamParameters parameters {};
    parameters.device = device;
    parameters.channelCount = channels;
    parameters.sampleFormat = paInt16;
    parameters.suggestedLatency = info->defaultLowOutputLatency;

    PaStream* stream = nullptr;
    PaError result = Pa_OpenStream(&stream, nullptr, &parameters, SAMPLE_RATE, BLOCK_SIZE, paNoFlag, nullptr, nullptr);
    if (result != paNoError) {
        return fail(portaudio::error_text(result));
    }
    result = Pa_StartStream(stream);
    if (result != paNoError) {
        const std::string text = portaudio::error_text(result);
        Pa_CloseStream(stream);
        return fail(text);
    }
    m_state->channels.store(channels);
    m_state->stream.store(stream);
    m_state->stop_flag.clear();
    m_state->thread_done.clear();
    m_thread = std::thread([state = m_state] {
        set_current_thread_name("audio-output-" + state->name);
        run_playback(state);
        state->thread_done.set();
    });
    return true;
}

void PcmOutputSink::write(std::string_view pcm)
{
    if (pcm.empty() || m_state->stream.load() == nullptr || m_state->stop_flag.is_set()) {
        return;
    }
    Chunk chunk { std::string(pcm), false };
    while (!m_state->stop_flag.is_set()) {
        if (m_state->queue.push_for(std::move(chunk), QUEUE_PUT_TIMEOUT_SECONDS)) {
            return;
        }
        // push_for leaves the item untouched when it times out, but do not rely on a moved-from
        // object: copy again.
        chunk = Chunk { std::string(pcm), false };
    }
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
        if (!m_state->response_started) {
            return;
        }
    }
    if (m_state->stream.load() == nullptr || m_state->stop_flag.is_set()) {
        return;
    }
    const std::string silence(static_cast<std::size_t>(SAMPLE_RATE) * TRAILING_SILENCE_MS / 1000 * 2, '\0');
    write(silence);
}

void PcmOutputSink::clear()
{
    m_state->queue.clear();
    std::lock_guard lock(m_state->mutex);
    m_state->response_started = false;
    m_state->written_bytes = 0;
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
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->playback_active) {
            return true;
        }
    }
    // Once stopped (or failed) nothing queued will play any more.
    return !m_state->stop_flag.is_set() && !m_state->queue.empty();
}

int PcmOutputSink::channels() const
{
    return m_state->channels.load();
}

bool PcmOutputSink::stop(std::string* error_text)
{
    std::lock_guard lifecycle(m_lifecycle_mutex);
    m_state->stop_flag.set();
    clear();
    (void)m_state->queue.try_push(Chunk { {}, true });

    std::function<void()> finish_thread;
    if (m_thread.joinable()) {
        if (m_state->thread_done.wait_for(THREAD_JOIN_TIMEOUT_SECONDS)) {
            m_thread.join();
            // The stop marker, or a chunk a writer slipped in while stop began, is never played.
            m_state->queue.clear();
        } else {
            // The thread is stuck in a device write. The stream must outlive that write, so the
            // helper that stops the stream first waits for the thread.
            finish_thread = [thread = std::make_shared<std::thread>(std::move(m_thread))] { thread->join(); };
        }
    }
    void* stream = m_state->stream.exchange(nullptr);
    if (stream == nullptr) {
        if (finish_thread) {
            std::thread(std::move(finish_thread)).detach();
        }
        return true;
    }
    return portaudio::stop_and_close(
        stream, std::move(finish_thread), m_state, STREAM_STOP_TIMEOUT_SECONDS, false, error_text);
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
