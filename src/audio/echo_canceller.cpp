#include "audio/echo_canceller.h"

#include "common/clock.h"

#include <speex/speex_resampler.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace brivane {

// A streaming speexdsp resampler for PCM16 mono.
class EchoCanceller::Resampler {
public:
    Resampler(int from_hz, int to_hz)
        : m_from_hz(from_hz)
        , m_to_hz(to_hz)
    {
        int error = 0;
        // Quality 5 is speexdsp's default for voice: clean and cheap.
        m_state
            = speex_resampler_init(1, static_cast<spx_uint32_t>(from_hz), static_cast<spx_uint32_t>(to_hz), 5, &error);
        if (error != RESAMPLER_ERR_SUCCESS) {
            m_state = nullptr;
        }
    }
    ~Resampler()
    {
        if (m_state != nullptr) {
            speex_resampler_destroy(m_state);
        }
    }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    [[nodiscard]] bool valid() const { return m_state != nullptr; }

    // Appends the resampled `count` samples to `out`.
    void process(const std::int16_t* samples, std::size_t count, std::vector<std::int16_t>& out)
    {
        const std::size_t room = count * static_cast<std::size_t>(m_to_hz) / static_cast<std::size_t>(m_from_hz) + 16;
        const std::size_t start = out.size();
        out.resize(start + room);
        auto in_length = static_cast<spx_uint32_t>(count);
        auto out_length = static_cast<spx_uint32_t>(room);
        speex_resampler_process_int(m_state, 0, samples, &in_length, out.data() + start, &out_length);
        out.resize(start + out_length);
    }

    void reset() { speex_resampler_reset_mem(m_state); }

private:
    int m_from_hz;
    int m_to_hz;
    SpeexResamplerState* m_state = nullptr;
};

struct EchoCanceller::Processor {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::AudioFrame frame;
};

namespace {

int processing_rate_for(int microphone_rate_hz)
{
    // The library's own rates; 24 kHz goes up to 32 kHz, which keeps its whole band.
    return microphone_rate_hz <= 16000 ? 16000 : 32000;
}

webrtc::EchoCancellation::SuppressionLevel suppression_level(EchoCancellerTuning::Suppression suppression)
{
    switch (suppression) {
    case EchoCancellerTuning::Suppression::moderate:
        return webrtc::EchoCancellation::kModerateSuppression;
    case EchoCancellerTuning::Suppression::high:
        return webrtc::EchoCancellation::kHighSuppression;
    case EchoCancellerTuning::Suppression::low:
        break;
    }
    return webrtc::EchoCancellation::kLowSuppression;
}

std::unique_ptr<webrtc::AudioProcessing> make_processing(const EchoCancellerTuning& tuning)
{
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(tuning.extended_filter));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(tuning.delay_agnostic));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) {
        return nullptr;
    }
    webrtc::EchoCancellation* aec = apm->echo_cancellation();
    // The lowest suppression keeps most of the player's voice while the companion talks (4 to
    // 6 dB lost in the test room, 16 dB at the moderate level), which barge-in depends on; the
    // adaptive filter removes the echo equally at every level. The extended filter copes with
    // rooms and devices of any delay, at the price of a stronger non-linear stage: without it the
    // player keeps about 1 to 3 dB more, but the echo is removed only where the delay is known.
    if (aec->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError
        || aec->set_suppression_level(suppression_level(tuning.suppression)) != webrtc::AudioProcessing::kNoError
        || aec->Enable(true) != webrtc::AudioProcessing::kNoError) {
        return nullptr;
    }
    // Removes the rumble below voice, which only costs the canceller accuracy.
    (void)apm->high_pass_filter()->Enable(tuning.high_pass_filter);
    return apm;
}

} // namespace

EchoCanceller::EchoCanceller(int microphone_rate_hz, Tuning tuning)
    : m_microphone_rate_hz(microphone_rate_hz)
    , m_processing_rate_hz(processing_rate_for(microphone_rate_hz))
    , m_tuning(tuning)
    , m_processor(std::make_unique<Processor>())
    , m_far_resampler(std::make_unique<Resampler>(PLAYBACK_RATE_HZ, m_processing_rate_hz))
    , m_far_timeline(m_processing_rate_hz)
    , m_near_timeline(m_processing_rate_hz)
{
    m_processor->apm = make_processing(m_tuning);
    if (m_microphone_rate_hz != m_processing_rate_hz) {
        m_up = std::make_unique<Resampler>(m_microphone_rate_hz, m_processing_rate_hz);
        m_down = std::make_unique<Resampler>(m_processing_rate_hz, m_microphone_rate_hz);
    }
    m_warm_up_left = _samples(WARM_UP_MS);
    m_available
        = m_processor->apm != nullptr && m_far_resampler->valid() && (!m_up || (m_up->valid() && m_down->valid()));
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::set_enabled(bool enabled)
{
    m_enabled.store(enabled);
}

std::int64_t EchoCanceller::_position(double seconds) const
{
    return std::llround(seconds * m_processing_rate_hz);
}

std::int64_t EchoCanceller::_samples(int milliseconds) const
{
    return static_cast<std::int64_t>(m_processing_rate_hz) * milliseconds / 1000;
}

void EchoCanceller::add_playback(std::string_view pcm, double heard_at)
{
    if (!m_available || !m_enabled.load() || pcm.size() < 2 || !std::isfinite(heard_at)) {
        return;
    }
    const std::size_t count = pcm.size() / 2;
    std::vector<std::int16_t> samples(count);
    std::memcpy(samples.data(), pcm.data(), count * 2);
    std::lock_guard lock(m_far_mutex);
    m_far_scratch.clear();
    m_far_resampler->process(samples.data(), count, m_far_scratch);

    const std::int64_t history = _samples(FAR_END_HISTORY_MS);
    const std::int64_t stamp = _position(heard_at);
    if (m_far_timeline.started() && stamp - m_far_timeline.next() > history) {
        // The device was silent for longer than any echo lasts (between replies): the piece starts
        // the stream anew where its stamp says, instead of right after the previous one, which
        // would lay it in the past and leave its echo in the room uncancelled.
        m_far_timeline.reset();
    }
    const std::int64_t previous_end = m_far_timeline.next();
    const std::int64_t start = m_far_timeline.place(stamp, static_cast<std::int64_t>(m_far_scratch.size()));
    if (m_far_end.empty() || start - previous_end > history) {
        m_far_end.clear();
        m_far_first = start;
    } else if (start > previous_end) {
        // The device played nothing in between.
        m_far_end.insert(m_far_end.end(), static_cast<std::size_t>(start - previous_end), std::int16_t { 0 });
    } else if (start < previous_end) {
        // Heard earlier than the pieces before it suggested: the newer estimate is trusted.
        const std::int64_t keep = std::max<std::int64_t>(0, start - m_far_first);
        if (keep < static_cast<std::int64_t>(m_far_end.size())) {
            m_far_end.erase(m_far_end.begin() + static_cast<std::ptrdiff_t>(keep), m_far_end.end());
        }
        if (m_far_end.empty()) {
            m_far_first = start;
        }
    }
    m_far_end.insert(m_far_end.end(), m_far_scratch.begin(), m_far_scratch.end());
    m_far_heard_until.store(start + static_cast<std::int64_t>(m_far_scratch.size()));
    const auto limit = static_cast<std::size_t>(history) + m_far_scratch.size();
    if (m_far_end.size() > limit) {
        const std::size_t excess = m_far_end.size() - limit;
        m_far_end.erase(m_far_end.begin(), m_far_end.begin() + static_cast<std::ptrdiff_t>(excess));
        m_far_first += static_cast<std::int64_t>(excess);
    }
}

void EchoCanceller::process_microphone(std::string& pcm, double captured_at)
{
    const bool enabled = m_enabled.load();
    const bool switched_on = enabled && !m_was_enabled;
    m_was_enabled = enabled;
    if (!m_available || !enabled || pcm.size() < 2) {
        return;
    }
    if (switched_on) {
        reset();
    }
    const std::size_t count = pcm.size() / 2;
    std::vector<std::int16_t> samples(count);
    std::memcpy(samples.data(), pcm.data(), count * 2);

    if (!std::isfinite(captured_at)) {
        captured_at = monotonic_seconds() - static_cast<double>(count) / m_microphone_rate_hz;
    }
    // Where this block lies on the timeline: right after the previous one, unless the device
    // lost samples or the microphone was off in between.
    const std::int64_t nominal = static_cast<std::int64_t>(count) * m_processing_rate_hz / m_microphone_rate_hz;
    const std::int64_t block_start = m_near_timeline.place(_position(captured_at), nominal);
    if (_idle_at(block_start)) {
        // Less than a frame still waiting for the canceller is dropped with the switch.
        m_idle = true;
        m_near_in.clear();
        _pass_through(samples);
        std::memcpy(pcm.data(), samples.data(), count * 2);
        return;
    }
    if (m_idle) {
        // Back from idle: the resamplers' memory is seconds old.
        m_idle = false;
        if (m_up) {
            m_up->reset();
            m_down->reset();
        }
    }
    m_near_first = block_start - static_cast<std::int64_t>(m_near_in.size());
    if (m_up) {
        m_up->process(samples.data(), count, m_near_in);
    } else {
        m_near_in.insert(m_near_in.end(), samples.begin(), samples.end());
    }
    _process_frames();

    // The block goes out with its own length; until the pipeline holds enough (the first block),
    // it starts with silence, which sets the constant lag.
    const std::size_t ready = std::min(count, m_near_out.size());
    const std::size_t padding = count - ready;
    std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(padding), std::int16_t { 0 });
    std::copy(m_near_out.begin(), m_near_out.begin() + static_cast<std::ptrdiff_t>(ready),
        samples.begin() + static_cast<std::ptrdiff_t>(padding));
    m_near_out.erase(m_near_out.begin(), m_near_out.begin() + static_cast<std::ptrdiff_t>(ready));
    std::memcpy(pcm.data(), samples.data(), count * 2);
}

bool EchoCanceller::_idle_at(std::int64_t position) const
{
    if (m_warm_up_left > 0) {
        return false;
    }
    const std::int64_t heard_until = m_far_heard_until.load();
    return heard_until == NO_FAR_END || position - heard_until >= _samples(IDLE_AFTER_MS);
}

void EchoCanceller::_pass_through(std::vector<std::int16_t>& samples)
{
    // The output keeps its lag: the block goes behind what is still held, and as much comes out.
    m_near_out.insert(m_near_out.end(), samples.begin(), samples.end());
    std::copy(m_near_out.begin(), m_near_out.begin() + static_cast<std::ptrdiff_t>(samples.size()), samples.begin());
    m_near_out.erase(m_near_out.begin(), m_near_out.begin() + static_cast<std::ptrdiff_t>(samples.size()));
}

void EchoCanceller::_take_far_frame_locked(std::int64_t position, std::size_t frame_samples, std::int16_t* frame)
{
    // What was heard before this frame is past: its echo was in earlier frames.
    if (m_far_first < position) {
        const auto stale = static_cast<std::size_t>(
            std::min<std::int64_t>(position - m_far_first, static_cast<std::int64_t>(m_far_end.size())));
        m_far_end.erase(m_far_end.begin(), m_far_end.begin() + static_cast<std::ptrdiff_t>(stale));
        m_far_first = m_far_end.empty() ? position : m_far_first + static_cast<std::int64_t>(stale);
    }
    // Silence before the far end starts (the companion is quiet) and after it ends.
    const auto lead = static_cast<std::size_t>(
        std::clamp<std::int64_t>(m_far_first - position, 0, static_cast<std::int64_t>(frame_samples)));
    const std::size_t available = std::min(frame_samples - lead, m_far_end.size());
    std::fill(frame, frame + lead, std::int16_t { 0 });
    std::copy(m_far_end.begin(), m_far_end.begin() + static_cast<std::ptrdiff_t>(available), frame + lead);
    std::fill(frame + lead + available, frame + frame_samples, std::int16_t { 0 });
}

void EchoCanceller::_process_frames()
{
    const auto frame_samples = static_cast<std::size_t>(m_processing_rate_hz * FRAME_MS / 1000);
    webrtc::AudioProcessing& apm = *m_processor->apm;
    webrtc::AudioFrame& frame = m_processor->frame;
    std::size_t used = 0;
    std::vector<std::int16_t> processed;
    while (m_near_in.size() - used >= frame_samples) {
        // The far end the speakers played while this frame was captured.
        frame.sample_rate_hz_ = m_processing_rate_hz;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = frame_samples;
        {
            std::lock_guard lock(m_far_mutex);
            _take_far_frame_locked(m_near_first + static_cast<std::int64_t>(used), frame_samples, frame.data_);
        }
        (void)apm.ProcessReverseStream(&frame);

        frame.sample_rate_hz_ = m_processing_rate_hz;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = frame_samples;
        std::copy(m_near_in.begin() + static_cast<std::ptrdiff_t>(used),
            m_near_in.begin() + static_cast<std::ptrdiff_t>(used + frame_samples), frame.data_);
        (void)apm.set_stream_delay_ms(m_tuning.stream_delay_ms);
        if (apm.ProcessStream(&frame) == webrtc::AudioProcessing::kNoError) {
            processed.insert(processed.end(), frame.data_, frame.data_ + frame_samples);
        } else {
            processed.insert(processed.end(), m_near_in.begin() + static_cast<std::ptrdiff_t>(used),
                m_near_in.begin() + static_cast<std::ptrdiff_t>(used + frame_samples));
        }
        used += frame_samples;
    }
    m_near_in.erase(m_near_in.begin(), m_near_in.begin() + static_cast<std::ptrdiff_t>(used));
    m_near_first += static_cast<std::int64_t>(used);
    m_warm_up_left -= static_cast<std::int64_t>(used);
    if (processed.empty()) {
        return;
    }
    if (m_down) {
        m_near_scratch.clear();
        m_down->process(processed.data(), processed.size(), m_near_scratch);
        m_near_out.insert(m_near_out.end(), m_near_scratch.begin(), m_near_scratch.end());
    } else {
        m_near_out.insert(m_near_out.end(), processed.begin(), processed.end());
    }
}

void EchoCanceller::reset()
{
    if (!m_available) {
        return;
    }
    {
        std::lock_guard lock(m_far_mutex);
        m_far_end.clear();
        m_far_timeline.reset();
        m_far_heard_until.store(NO_FAR_END);
        m_far_resampler->reset();
    }
    m_near_in.clear();
    m_near_timeline.reset();
    m_near_out.clear();
    m_idle = false;
    m_warm_up_left = _samples(WARM_UP_MS);
    if (m_up) {
        m_up->reset();
        m_down->reset();
    }
    (void)m_processor->apm->Initialize();
}

} // namespace brivane
