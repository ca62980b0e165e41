/*
 * Runs one PortAudio input stream whose device callback passes each block to process_block, which
 * copies the samples into a string, computes the meter level and hands both to the callbacks along
 * with the block's capture time on the monotonic clock. Device status flags are only counted on
 * the audio thread; a separate "mic-status" thread turns them into throttled warning lines through
 * on_error. Everything the callback touches lives in a shared Context, so it outlives a stream
 * whose stop was abandoned. start and stop take m_mutex, and stop clears the context's active flag
 * before it joins the status thread and closes the stream.
 */
#include "audio/microphone_base.h"

#include "audio/portaudio_library.h"
#include "common/thread_name.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

namespace brivane {

namespace {

// When the block's first sample was captured, on the monotonic clock: the device tells how long
// before this callback that was, in its own time base.
double captured_at(const PaStreamCallbackTimeInfo* time_info, unsigned long frames, int sample_rate)
{
    // Both device times are in the device's own time base, so only their difference is used. For
    // example, currentTime 10.050 and inputBufferAdcTime 10.010 give an age of 0.040, and the
    // block is dated 40 ms before now.
    const double now = monotonic_seconds();
    if (time_info != nullptr && time_info->currentTime > 0.0 && time_info->inputBufferAdcTime > 0.0) {
        const double age = time_info->currentTime - time_info->inputBufferAdcTime;
        // A device whose times make no sense is taken as having just delivered the block.
        if (age >= 0.0 && age < 1.0) {
            return now - age;
        }
    }
    // A zero or missing time is treated as unknown, and the block is dated one block length back:
    // 960 frames at 24000 Hz is 0.04 s before now.
    return sample_rate > 0 ? now - static_cast<double>(frames) / sample_rate : now;
}

int on_device_block(const void* input, void* /*output*/, unsigned long frames,
    const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags flags, void* user_data)
{
    auto* context = static_cast<MicrophoneBase::Context*>(user_data);
    // Once stop has begun, blocks are dropped here while the stream keeps running until it is
    // aborted and closed.
    if (!context->active.load(std::memory_order_acquire)) {
        return paContinue;
    }
    MicrophoneBase::process_block(*context, static_cast<const std::int16_t*>(input), frames, flags,
        captured_at(time_info, frames, context->sample_rate));
    return paContinue;
}

// The order of these entries fixes each kind's slot in the tally; the slot after them, KINDS - 1,
// collects any other flag.
constexpr std::pair<unsigned long, const char*> STATUS_FLAG_NAMES[] = {
    { paInputUnderflow, "input underflow" },
    { paInputOverflow, "input overflow" },
    { paOutputUnderflow, "output underflow" },
    { paOutputOverflow, "output overflow" },
    { paPrimingOutput, "priming output" },
};

} // namespace

void DeviceStatusTally::count(unsigned long flags) noexcept
{
    // The known mask gathers every listed flag, so any bit outside them counts once in the last
    // slot, as well as in the slots of whichever listed flags are also set.
    unsigned long known = 0;
    for (std::size_t kind = 0; kind < std::size(STATUS_FLAG_NAMES); ++kind) {
        if ((flags & STATUS_FLAG_NAMES[kind].first) != 0) {
            m_counts[kind].fetch_add(1, std::memory_order_relaxed);
        }
        known |= STATUS_FLAG_NAMES[kind].first;
    }
    if ((flags & ~known) != 0) {
        m_counts[KINDS - 1].fetch_add(1, std::memory_order_relaxed);
    }
}

std::vector<std::string> DeviceStatusTally::take_due(double now)
{
    static_assert(std::size(STATUS_FLAG_NAMES) + 1 == KINDS);
    std::vector<std::string> lines;
    for (std::size_t kind = 0; kind < KINDS; ++kind) {
        if (m_counts[kind].load(std::memory_order_relaxed) == 0) {
            continue;
        }
        // A kind's first occurrence is reported at the next poll; after that it waits until
        // REPORT_INTERVAL_SECONDS have passed since its last line, and the counts pile up in the
        // meantime.
        if (m_reported[kind] && now - m_last_report_time[kind] < REPORT_INTERVAL_SECONDS) {
            continue;
        }
        // exchange takes and clears the count in one step, so increments that land after the load
        // above are included here rather than lost.
        const std::uint64_t count = m_counts[kind].exchange(0, std::memory_order_relaxed);
        m_reported[kind] = true;
        m_last_report_time[kind] = now;
        // A single occurrence gets no count suffix; 25 of them read "（25回）".
        std::string line = std::string("マイク警告: ")
            + (kind < std::size(STATUS_FLAG_NAMES) ? STATUS_FLAG_NAMES[kind].second : "device status");
        if (count > 1) {
            line += "（" + std::to_string(count) + "回）";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

MicrophoneBase::MicrophoneBase(
    int sample_rate, int block_frames, std::string device_id, MicrophoneCallbacks callbacks, MonotonicClock clock)
    : m_sample_rate(sample_rate)
    , m_block_frames(block_frames)
    , m_device_id(std::move(device_id))
    , m_context(std::make_shared<Context>())
{
    m_context->callbacks = std::move(callbacks);
    m_context->sample_rate = sample_rate;
    // An empty clock is replaced, because process_block and report_device_status call it
    // unconditionally.
    m_context->clock = clock ? std::move(clock) : system_monotonic_clock();
}

MicrophoneBase::~MicrophoneBase()
{
    stop();
}

bool MicrophoneBase::start(std::string* error_text)
{
    std::lock_guard lock(m_mutex);
    // A running stream is left alone and reported as a success.
    if (m_stream != nullptr) {
        return true;
    }
    std::string failure;
    // A missing library is the only failure that also reaches on_error; every other failure goes
    // only to error_text.
    if (!portaudio::ensure_initialised(&failure)) {
        if (m_context->callbacks.on_error) {
            m_context->callbacks.on_error(std::string(portaudio::LIBRARY_NAME) + " がインストールされていません。");
        }
        if (error_text != nullptr) {
            *error_text = std::string(portaudio::LIBRARY_NAME) + " is not installed or cannot be used: " + failure;
        }
        return false;
    }
    auto fail = [error_text](std::string text) {
        if (error_text != nullptr) {
            *error_text = std::move(text);
        }
        return false;
    };

    const int device = portaudio::resolve_device(m_device_id, true);
    if (device < 0) {
        return fail("no default input device");
    }
    // The index is checked against the device count before the device's info is asked for.
    const PaDeviceInfo* info = device < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr) {
        return fail(portaudio::error_text(paInvalidDevice) + " (" + std::to_string(device) + ")");
    }
    PaStreamParameters parameters {};
    parameters.device = device;
    parameters.channelCount = 1;
    parameters.sampleFormat = paInt16;
    parameters.suggestedLatency = info->defaultLowInputLatency;

    // Set before the stream opens so the first callback delivers; an earlier stop leaves it false.
    m_context->active.store(true, std::memory_order_release);
    PaStream* stream = nullptr;
    PaError result = Pa_OpenStream(&stream, &parameters, nullptr, m_sample_rate,
        static_cast<unsigned long>(m_block_frames), paNoFlag, &on_device_block, m_context.get());
    if (result != paNoError) {
        return fail(portaudio::error_text(result));
    }
    result = Pa_StartStream(stream);
    if (result != paNoError) {
        std::string text = portaudio::error_text(result);
        // A stream that opened but would not start is closed here; its error text is taken first.
        Pa_CloseStream(stream);
        return fail(std::move(text));
    }
    m_stream = stream;
    // The status thread exists only while a stream does; stop joins it.
    _start_status_thread();
    return true;
}

void MicrophoneBase::report_device_status(Context& context)
{
    const std::vector<std::string> lines = context.status_tally.take_due(context.clock());
    if (!context.callbacks.on_error) {
        return;
    }
    for (const std::string& line : lines) {
        try {
            context.callbacks.on_error(line);
        } catch (...) {
            // A receiver that throws must not end the reports.
        }
    }
}

void MicrophoneBase::_start_status_thread()
{
    {
        std::lock_guard lock(m_status_mutex);
        m_status_stop = false;
    }
    // The thread holds its own copy of the context pointer, so the tally it reads stays alive
    // however the stream ends.
    m_status_thread = std::thread([this, context = m_context] {
        set_current_thread_name("mic-status");
        std::unique_lock lock(m_status_mutex);
        while (!m_status_stop) {
            // The predicate ends the wait as soon as stop is signalled. The lock is released while
            // reporting, so on_error never runs under m_status_mutex, and one last report still
            // runs after stop before the loop exits.
            m_status_wake.wait_for(
                lock, std::chrono::duration<double>(STATUS_POLL_SECONDS), [this] { return m_status_stop; });
            lock.unlock();
            report_device_status(*context);
            lock.lock();
        }
    });
}

void MicrophoneBase::_stop_status_thread()
{
    {
        std::lock_guard lock(m_status_mutex);
        m_status_stop = true;
    }
    m_status_wake.notify_all();
    if (m_status_thread.joinable()) {
        m_status_thread.join();
    }
}

bool MicrophoneBase::stop(std::string* error_text)
{
    void* stream = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // Taking the stream out under the lock means a second or concurrent stop finds null and
        // returns true.
        stream = std::exchange(m_stream, nullptr);
    }
    if (stream == nullptr) {
        return true;
    }
    // Blocks stop being delivered before the status thread is joined and the stream is aborted.
    m_context->active.store(false, std::memory_order_release);
    _stop_status_thread();
    // Aborting rather than draining: captured audio not yet delivered is of no use after stop, and
    // a drain waits for the next block, which a device that stopped delivering never sends. The
    // device thread may still be inside a block: the context stays alive until the stream is closed.
    return portaudio::stop_and_close(stream, {}, m_context, STOP_TIMEOUT_SECONDS, true, error_text);
}

void MicrophoneBase::set_enabled(bool flag)
{
    m_context->enabled.store(flag, std::memory_order_release);
}

bool MicrophoneBase::enabled() const
{
    return m_context->enabled.load(std::memory_order_acquire);
}

bool MicrophoneBase::is_running() const
{
    std::lock_guard lock(m_mutex);
    return m_stream != nullptr;
}

double MicrophoneBase::compute_level(std::span<const std::int16_t> samples)
{
    if (samples.empty()) {
        return 0.0;
    }
    // The level scales RMS by 3: samples that are all 8192 give 8192 / 32768 × 3 = 0.75, and an
    // RMS of a third of full scale or more reads 1.0.
    float sum_of_squares = 0.0F;
    for (const std::int16_t sample : samples) {
        const auto value = static_cast<float>(sample);
        sum_of_squares += value * value;
    }
    const double rms = std::sqrt(static_cast<double>(sum_of_squares) / static_cast<double>(samples.size()));
    const double level = rms / 32768.0 * 3.0;
    // A non-finite result reads as silence rather than reaching the meter.
    if (!std::isfinite(level)) {
        return 0.0;
    }
    return std::clamp(level, 0.0, 1.0);
}

std::string MicrophoneBase::status_flags_text(unsigned long flags)
{
    std::string text;
    for (const auto& [flag, name] : STATUS_FLAG_NAMES) {
        if ((flags & flag) != 0) {
            text += text.empty() ? "" : ", ";
            text += name;
        }
    }
    // Flags that set none of the named bits still produce text: "status " followed by their
    // decimal value.
    if (text.empty() && flags != 0) {
        text = "status " + std::to_string(flags);
    }
    return text;
}

void MicrophoneBase::process_block(Context& context, const std::int16_t* samples, std::size_t frames,
    unsigned long status_flags, double captured_at) noexcept
{
    const MicrophoneCallbacks& callbacks = context.callbacks;
    if (status_flags != 0) {
        // Counted only: the status thread writes the warning, never this audio thread.
        context.status_tally.count(status_flags);
    }
    try {
        std::string pcm;
        double level = 0.0;
        try {
            // A null buffer with frames is reported as a conversion error and the block is
            // dropped; a null buffer with zero frames yields an empty block.
            if (samples == nullptr && frames > 0) {
                throw std::runtime_error("the device delivered no samples");
            }
            pcm.resize(frames * sizeof(std::int16_t));
            if (frames > 0) {
                std::memcpy(pcm.data(), samples, pcm.size());
            }
            level = compute_level(std::span(samples, frames));
        } catch (const std::exception& failure) {
            if (callbacks.on_error) {
                callbacks.on_error(std::string("マイクデータ変換エラー: ") + failure.what());
            }
            return;
        }
        // A disabled microphone delivers no audio but still reports a level, forced to 0.0 so the
        // meter falls.
        const bool enabled = context.enabled.load(std::memory_order_acquire);
        if (enabled && callbacks.on_audio) {
            // An unknown capture time is dated one block length before now, as in captured_at's
            // fallback.
            if (std::isnan(captured_at)) {
                captured_at = monotonic_seconds()
                    - (context.sample_rate > 0 ? static_cast<double>(frames) / context.sample_rate : 0.0);
            }
            callbacks.on_audio(MicrophoneBlock { std::move(pcm), captured_at });
        }
        const double now = context.clock();
        // The level goes out at most every LEVEL_INTERVAL_SECONDS on the context's clock;
        // last_level_time starts at minus infinity, so the first block always reports.
        if (callbacks.on_level && now - context.last_level_time >= LEVEL_INTERVAL_SECONDS) {
            context.last_level_time = now;
            callbacks.on_level(enabled ? level : 0.0);
        }
    } catch (...) {
        // A receiver that throws must not take the audio device's thread down with it.
    }
}

} // namespace brivane
