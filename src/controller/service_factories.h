#pragma once
// Factories of the real shared services behind the session interfaces: the audio devices
// (audio/audio_device_factories.h) and the screen capture worker.

#include "audio/audio_device_factories.h"
#include "controller/session_services.h"

namespace brivane {

[[nodiscard]] ScreenCaptureFactory real_screen_capture_factory();

} // namespace brivane
