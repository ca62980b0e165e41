#pragma once
// The echo canceller of a session's audio path, shared by the Monitor output, which hands it what
// the player's speakers play, and the microphone, whose blocks it cleans before they are sent.
// Each (re)start of the audio path gets a fresh canceller, so that a new connection does not
// inherit a stale picture of the room; the switch applies at once to the running one. Where there
// is no canceller (a build without one), the path has none: the Monitor output feeds nothing and
// microphone blocks go on as they were captured, whatever the switch says.

#include "audio/audio_router.h"
#include "audio/echo_canceller.h"
#include "audio/echo_canceller_availability.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brivane {

class SessionEchoCanceller {
public:
    explicit SessionEchoCanceller(
        int microphone_rate_hz, EchoCancellerAvailability availability = BUILT_ECHO_CANCELLER);

    [[nodiscard]] EchoCancellerAvailability availability() const { return m_availability; }

    // A fresh canceller, switched on or off, that the calls below refer to from now on; none
    // when it is missing.
    std::shared_ptr<EchoCanceller> renew(bool enabled);
    // Switches the current canceller on or off.
    void set_enabled(bool enabled);

    // The outputs with the Monitor output feeding `canceller`; unchanged without one.
    [[nodiscard]] static AudioOutputsRequest with_reference(
        AudioOutputsRequest outputs, const std::shared_ptr<EchoCanceller>& canceller);
    // A microphone receiver that cleans each block with `canceller`, then hands it to `deliver`;
    // without a canceller it hands every block on as it came.
    [[nodiscard]] static std::function<void(std::string pcm)> cleaning(
        std::shared_ptr<EchoCanceller> canceller, std::function<void(const std::string& pcm)> deliver);

private:
    const int m_microphone_rate_hz;
    const EchoCancellerAvailability m_availability;
    std::mutex m_mutex; // guards m_current
    std::shared_ptr<EchoCanceller> m_current;
};

} // namespace brivane
