#pragma once
// Factories of the real shared services behind the session interfaces: the microphones of both
// stacks, the audio router and the screen capture worker.

#include "controller/session_services.h"

namespace brivane {

// Microphone: 24 kHz, 960-frame blocks (GPT stack).
[[nodiscard]] MicrophoneFactory real_microphone_factory();
// GeminiMicrophone: 16 kHz, 640-frame blocks (Gemini stack).
[[nodiscard]] MicrophoneFactory real_gemini_microphone_factory();
[[nodiscard]] AudioRouterFactory real_audio_router_factory();
[[nodiscard]] ScreenCaptureFactory real_screen_capture_factory();

} // namespace brivane
