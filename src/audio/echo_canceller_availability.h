#pragma once
// Whether this build can remove the companion's voice from the microphone. The echo canceller
// needs the WebRTC audio processing library, and a build made without it (the CMake option
// AI_BRIVANE_ECHO_CANCELLER off, as for a Windows build that could not have the library) has
// none: the session then passes microphone blocks on unchanged and the window shows the switch
// disabled with a notice. Whoever decides on it takes the availability as a value whose default
// is this build's, so that both behaviours can be tried in one build.

namespace brivane {

enum class EchoCancellerAvailability { available, missing };

#ifdef AI_BRIVANE_WITHOUT_ECHO_CANCELLER
inline constexpr EchoCancellerAvailability BUILT_ECHO_CANCELLER = EchoCancellerAvailability::missing;
#else
inline constexpr EchoCancellerAvailability BUILT_ECHO_CANCELLER = EchoCancellerAvailability::available;
#endif

} // namespace brivane
