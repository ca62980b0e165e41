#pragma once
// The audio library behind every stream: PortAudio, initialised once per process on first use
// and never terminated (streams of abandoned stops may still be winding down at exit). The
// helpers here keep PortAudio's types out of the services' headers.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brivane::portaudio {

inline constexpr const char* LIBRARY_NAME = "PortAudio";

// Initialises PortAudio unless done; thread-safe. On failure returns false with the reason in
// `error_text`; a later call tries again. On Linux the sound libraries under PortAudio are quieted
// first: ALSA's messages go to the library message handler instead of the terminal, and JACK is
// told not to start a server of its own (JACK_NO_START_SERVER, unless the user set it).
[[nodiscard]] bool ensure_initialised(std::string* error_text = nullptr);

// Receives the sound libraries' own diagnostics (ALSA's, and JACK's when PortAudio uses it), one
// line at a time, on whatever thread the library reports from; troubleshooting material, never
// meant for the terminal. Without a handler they are dropped. Set it before the first use.
void set_library_message_handler(std::function<void(const std::string& line)> handler);

// True when the identifier names a list position: non-empty and all decimal digits.
[[nodiscard]] bool is_position(std::string_view device_id);

// The PortAudio device index for an identifier: a position as given, anything else the default
// device of the direction. Returns -1 when there is no such default device (the position itself
// is not checked here). Needs an initialised library.
[[nodiscard]] int resolve_device(std::string_view device_id, bool input);

// PortAudio's text for an error code, with the host API's own text when it has one.
[[nodiscard]] std::string error_text(int pa_error);

// Runs `before_stop` (when set), then stops the stream and closes it (closed even when stopping
// fails), on a helper thread, and waits at most `timeout_seconds` for all of it. A device that stops delivering can
// leave PortAudio's stop waiting for ever; then the helper is left to finish on its own, holding `keep_alive` (the
// stream's callback data) until it does, and the result is a failure. `abort` drops queued
// output instead of playing it out. Returns true when both steps succeeded in time.
bool stop_and_close(void* stream, std::function<void()> before_stop, std::shared_ptr<void> keep_alive,
    double timeout_seconds, bool abort, std::string* error_text);

} // namespace brivane::portaudio
