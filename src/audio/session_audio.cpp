#include "audio/session_audio.h"

#include "audio/voice_level_tap.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace brivane {

namespace {

// A build without the canceller does not compile it: the calls below are made only where it is
// built, so that such a build links without it.
constexpr bool CANCELLER_BUILT = BUILT_ECHO_CANCELLER == EchoCancellerAvailability::available;

// The way of one microphone's blocks and levels to the session, on the audio device's thread.
class MicrophonePath {
public:
    MicrophonePath(std::shared_ptr<EchoCanceller> canceller, std::shared_ptr<const MicrophoneGate> gate,
        SessionAudioReports reports)
        : m_canceller(std::move(canceller))
        , m_gate(std::move(gate))
        , m_reports(std::move(reports))
    {
    }

    void deliver(MicrophoneBlock block) const
    {
        if constexpr (CANCELLER_BUILT) {
            if (m_canceller) {
                // Cleaned before the gate, so that the canceller keeps learning the room while muted.
                m_canceller->process_microphone(block.pcm, block.captured_at);
            }
        }
        m_gate->apply(block.pcm);
        if (m_reports.microphone_audio) {
            m_reports.microphone_audio(block.pcm);
        }
    }

    void level(double measured) const
    {
        if (m_reports.input_level) {
            m_reports.input_level(std::clamp(m_gate->level(measured), 0.0, 1.0));
        }
    }

private:
    const std::shared_ptr<EchoCanceller> m_canceller;
    const std::shared_ptr<const MicrophoneGate> m_gate;
    const SessionAudioReports m_reports;
};

AudioOutputsRequest outputs_request(const AudioSettings& audio)
{
    return { audio.monitor_output_device, audio.monitor_output_enabled, audio.monitor_volume, audio.obs_output_device,
        audio.obs_output_enabled, audio.obs_volume };
}

} // namespace

SessionAudio::SessionAudio(MicrophoneFactory make_microphone, AudioRouterFactory make_router, int microphone_rate_hz,
    EchoCancellerAvailability echo_canceller)
    : m_make_microphone(std::move(make_microphone))
    , m_make_router(std::move(make_router))
    , m_microphone_rate_hz(microphone_rate_hz)
    , m_echo_availability(echo_canceller)
{
}

SessionAudio::~SessionAudio()
{
    close();
    stop_microphone();
    stop_outputs();
}

void SessionAudio::open(SessionAudioReports reports)
{
    auto router = m_make_router(reports.error);
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_reports = std::move(reports);
    m_router = std::move(router);
}

bool SessionAudio::start_outputs(const AudioSettings& audio)
{
    const std::shared_ptr<EchoCanceller> canceller = _new_canceller(audio.echo_cancellation);
    AudioOutputsRequest outputs = outputs_request(audio);
    if constexpr (CANCELLER_BUILT) {
        if (canceller) {
            outputs.monitor_heard_tap
                = [canceller](std::string_view pcm, double heard_at) { canceller->add_playback(pcm, heard_at); };
        }
    }
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open || !m_router) {
            return false;
        }
        router = m_router;
        m_canceller = canceller;
        outputs.monitor_playback_tap
            = with_level_report(std::move(outputs.monitor_playback_tap), m_reports.output_level);
    }
    router->start(outputs);
    router->set_enabled(audio.ai_audio_enabled);
    {
        std::lock_guard lock(m_mutex);
        if (m_open && m_router == router) {
            return true;
        }
    }
    // A stop came while the outputs opened: they must not keep playing.
    router->stop();
    return false;
}

MicrophoneStart SessionAudio::start_microphone(const AudioSettings& audio, std::string& error_text)
{
    std::shared_ptr<SessionMicrophone> previous;
    std::shared_ptr<MicrophonePath> path;
    std::function<void(const std::string& message)> report_error;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) {
            return MicrophoneStart::closed;
        }
        previous = std::exchange(m_microphone, nullptr);
        path = std::make_shared<MicrophonePath>(m_canceller, m_gate, m_reports);
        report_error = m_reports.error;
    }
    if (previous) {
        previous->stop();
    }

    auto microphone = m_make_microphone(audio.microphone_device,
        MicrophoneCallbacks {
            [path](MicrophoneBlock block) { path->deliver(std::move(block)); },
            [path](double level) { path->level(level); },
            std::move(report_error),
        });
    microphone->set_enabled(audio.microphone_enabled);
    const bool started = microphone->start(error_text);
    {
        std::lock_guard lock(m_mutex);
        if (m_open && !m_microphone) {
            m_microphone = microphone;
            return started ? MicrophoneStart::started : MicrophoneStart::failed;
        }
    }
    // A stop (or another start) came while the device opened: it must not keep capturing.
    microphone->stop();
    return MicrophoneStart::closed;
}

void SessionAudio::close()
{
    std::lock_guard lock(m_mutex);
    m_open = false;
}

void SessionAudio::stop_microphone()
{
    std::shared_ptr<SessionMicrophone> microphone;
    {
        std::lock_guard lock(m_mutex);
        microphone = std::exchange(m_microphone, nullptr);
    }
    if (microphone) {
        microphone->stop();
    }
}

void SessionAudio::stop_outputs()
{
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_mutex);
        router = std::exchange(m_router, nullptr);
        m_canceller.reset();
    }
    if (router) {
        router->stop();
    }
}

bool SessionAudio::is_open() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

bool SessionAudio::in_use() const
{
    std::lock_guard lock(m_mutex);
    return m_router || m_microphone;
}

std::shared_ptr<SessionAudioRouter> SessionAudio::router() const
{
    std::lock_guard lock(m_mutex);
    return m_router;
}

void SessionAudio::write_reply(const std::string& pcm)
{
    if (const auto current = router()) {
        current->write(pcm);
    }
}

void SessionAudio::begin_reply()
{
    if (const auto current = router()) {
        current->begin_response();
    }
}

void SessionAudio::finish_reply()
{
    if (const auto current = router()) {
        current->finish_response();
    }
}

int SessionAudio::interrupt_reply()
{
    const auto current = router();
    return current ? current->interrupt() : 0;
}

bool SessionAudio::reply_playing() const
{
    const auto current = router();
    return current && current->is_playing();
}

void SessionAudio::set_microphone_enabled(bool enabled)
{
    std::shared_ptr<SessionMicrophone> microphone;
    {
        std::lock_guard lock(m_mutex);
        microphone = m_microphone;
    }
    if (microphone) {
        microphone->set_enabled(enabled);
    }
}

void SessionAudio::set_reply_audio_enabled(bool enabled)
{
    if (const auto current = router()) {
        current->set_enabled(enabled);
    }
}

void SessionAudio::set_echo_cancellation(bool enabled)
{
    std::shared_ptr<EchoCanceller> canceller;
    {
        std::lock_guard lock(m_mutex);
        canceller = m_canceller;
    }
    if constexpr (CANCELLER_BUILT) {
        if (canceller) {
            canceller->set_enabled(enabled);
        }
    }
}

void SessionAudio::set_volume(AudioOutput output, double volume)
{
    if (const auto current = router()) {
        current->set_volume(output, volume);
    }
}

std::shared_ptr<EchoCanceller> SessionAudio::_new_canceller(bool enabled) const
{
    std::shared_ptr<EchoCanceller> canceller;
    if constexpr (CANCELLER_BUILT) {
        if (m_echo_availability == EchoCancellerAvailability::available) {
            canceller = std::make_shared<EchoCanceller>(m_microphone_rate_hz);
            canceller->set_enabled(enabled);
        }
    }
    return canceller;
}

} // namespace brivane
