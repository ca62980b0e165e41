#pragma once
// Factories of the real audio devices behind the session interfaces: the microphones of both
// stacks and the audio router.

#include "audio/session_audio_devices.h"

namespace brivane {

// Microphone: 24 kHz, 960-frame blocks (GPT stack).
[[nodiscard]] MicrophoneFactory real_microphone_factory();
// GeminiMicrophone: 16 kHz, 640-frame blocks (Gemini stack).
[[nodiscard]] MicrophoneFactory real_gemini_microphone_factory();
[[nodiscard]] AudioRouterFactory real_audio_router_factory();

} // namespace brivane
