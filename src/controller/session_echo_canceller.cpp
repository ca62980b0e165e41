#include "controller/session_echo_canceller.h"

#include "audio/microphone_base.h"

#include <string_view>
#include <utility>

namespace brivane {

namespace {

// A build without the canceller does not compile it: the calls below are made only where it is
// built, so that such a build links without it.
constexpr bool CANCELLER_BUILT = BUILT_ECHO_CANCELLER == EchoCancellerAvailability::available;

} // namespace

SessionEchoCanceller::SessionEchoCanceller(int microphone_rate_hz, EchoCancellerAvailability availability)
    : m_microphone_rate_hz(microphone_rate_hz)
    , m_availability(availability)
{
}

std::shared_ptr<EchoCanceller> SessionEchoCanceller::renew(bool enabled)
{
    std::shared_ptr<EchoCanceller> canceller;
    if constexpr (CANCELLER_BUILT) {
        if (m_availability == EchoCancellerAvailability::available) {
            canceller = std::make_shared<EchoCanceller>(m_microphone_rate_hz);
            canceller->set_enabled(enabled);
        }
    }
    std::lock_guard lock(m_mutex);
    m_current = canceller;
    return canceller;
}

void SessionEchoCanceller::set_enabled(bool enabled)
{
    std::shared_ptr<EchoCanceller> current;
    {
        std::lock_guard lock(m_mutex);
        current = m_current;
    }
    if constexpr (CANCELLER_BUILT) {
        if (current) {
            current->set_enabled(enabled);
        }
    }
}

AudioOutputsRequest SessionEchoCanceller::with_reference(
    AudioOutputsRequest outputs, const std::shared_ptr<EchoCanceller>& canceller)
{
    if constexpr (CANCELLER_BUILT) {
        if (canceller) {
            outputs.monitor_heard_tap
                = [canceller](std::string_view pcm, double heard_at) { canceller->add_playback(pcm, heard_at); };
        }
    }
    return outputs;
}

std::function<void(std::string pcm)> SessionEchoCanceller::cleaning(
    std::shared_ptr<EchoCanceller> canceller, std::function<void(const std::string& pcm)> deliver)
{
    if constexpr (CANCELLER_BUILT) {
        if (canceller) {
            return [canceller = std::move(canceller), deliver = std::move(deliver)](std::string pcm) {
                canceller->process_microphone(pcm, MicrophoneBase::delivered_block_captured_at());
                deliver(pcm);
            };
        }
    }
    return [deliver = std::move(deliver)](std::string pcm) { deliver(pcm); };
}

} // namespace brivane
