#include "audio/portaudio_library.h"

#include "common/event.h"
#include "common/thread_name.h"

#include <portaudio.h>

#ifdef __linux__
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace brivane::portaudio {

namespace {

std::mutex g_init_mutex;
bool g_initialised = false;

std::mutex g_message_mutex;
std::function<void(const std::string&)> g_message_handler;

#ifdef __linux__
// Lines that the audio libraries below PortAudio print themselves (ALSA, JACK), to the handler.
void library_message(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(g_message_mutex);
        handler = g_message_handler;
    }
    if (handler && !line.empty()) {
        handler(line);
    }
}

// ALSA's error reporter, in ALSA's own default form ("ALSA lib file:line:(function) message").
void alsa_message(const char* file, int line, const char* function, int error, const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, "ALSA lib %s:%d:(%s) ", file != nullptr ? file : "?", line,
        function != nullptr ? function : "?");
    std::string message = std::string(prefix) + text;
    if (error != 0) {
        message += ": ";
        message += snd_strerror(error);
    }
    library_message(std::move(message));
}

void jack_message(const char* text)
{
    library_message(std::string("JACK: ") + (text != nullptr ? text : ""));
}

// Before PortAudio probes its host APIs, which makes ALSA and JACK print dozens of lines about
// cards and servers that are not there.
void quiet_sound_libraries()
{
    snd_lib_error_set_handler(&alsa_message);
    // Probing must not start a JACK server; a user who set the variable keeps their choice.
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    // JACK is present only when PortAudio was built with it; then its reporters are in the process.
    using JackReporterSetter = void (*)(void (*)(const char*));
    for (const char* setter_name : { "jack_set_error_function", "jack_set_info_function" }) {
        if (auto* setter = reinterpret_cast<JackReporterSetter>(::dlsym(RTLD_DEFAULT, setter_name))) {
            setter(&jack_message);
        }
    }
}
#endif

} // namespace

void set_library_message_handler(std::function<void(const std::string& line)> handler)
{
    std::lock_guard lock(g_message_mutex);
    g_message_handler = std::move(handler);
}

bool ensure_initialised(std::string* error_text_out)
{
    std::lock_guard lock(g_init_mutex);
    if (g_initialised) {
        return true;
    }
#ifdef __linux__
    static std::once_flag quieted;
    std::call_once(quieted, quiet_sound_libraries);
#endif
    const PaError result = Pa_Initialize();
    if (result != paNoError) {
        if (error_text_out != nullptr) {
            *error_text_out = error_text(result);
        }
        return false;
    }
    g_initialised = true;
    return true;
}

bool is_position(std::string_view device_id)
{
    return !device_id.empty()
        && std::all_of(device_id.begin(), device_id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int resolve_device(std::string_view device_id, bool input)
{
    if (is_position(device_id)) {
        int index = 0;
        const auto [end, error] = std::from_chars(device_id.data(), device_id.data() + device_id.size(), index);
        if (error != std::errc() || end != device_id.data() + device_id.size()) {
            // Too large to be any device's position; PortAudio rejects it as an invalid device.
            return std::numeric_limits<int>::max();
        }
        return index;
    }
    const PaDeviceIndex index = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    return index == paNoDevice ? -1 : index;
}

std::string error_text(int pa_error)
{
    std::string text = Pa_GetErrorText(pa_error);
    if (pa_error == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') {
            text += " (";
            text += info->errorText;
            text += ")";
        }
    }
    return text;
}

bool stop_and_close(void* stream, std::function<void()> before_stop, std::shared_ptr<void> keep_alive,
    double timeout_seconds, bool abort, std::string* error_text_out)
{
    if (stream == nullptr) {
        return true;
    }
    struct Outcome {
        Event done;
        PaError stop_result = paNoError;
        PaError close_result = paNoError;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([stream, outcome, abort, before_stop = std::move(before_stop),
                    keep_alive = std::move(keep_alive)]() mutable {
        set_current_thread_name("audio-stream-stop");
        if (before_stop) {
            before_stop();
        }
        outcome->stop_result = abort ? Pa_AbortStream(stream) : Pa_StopStream(stream);
        outcome->close_result = Pa_CloseStream(stream);
        // The stream is closed: its callback can no longer run, so its data may go.
        keep_alive.reset();
        outcome->done.set();
    }).detach();

    if (!outcome->done.wait_for(timeout_seconds)) {
        if (error_text_out != nullptr) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", timeout_seconds);
            *error_text_out
                = std::string("the audio device did not stop within ") + seconds + " s; the stream was abandoned";
        }
        return false;
    }
    const PaError failure = outcome->stop_result != paNoError ? outcome->stop_result : outcome->close_result;
    if (failure != paNoError) {
        if (error_text_out != nullptr) {
            *error_text_out = error_text(failure);
        }
        return false;
    }
    return true;
}

} // namespace brivane::portaudio
