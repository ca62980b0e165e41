#pragma once
// Sends the model's audio to up to two outputs, "Monitor" (what the player hears) and "OBS" (what
// streaming software captures), one PcmOutputSink each, and carries the session's AI-voice switch:
// while it is off, model audio is dropped.
//
// Life cycle: construct, start (stops an earlier start first), then the calls of a session from
// any thread, stop (safe twice). The lock is held only to copy the sinks and the switch; every call
// into a sink is made after it is released, so a writer held back by a full queue never blocks
// the router's other callers.

#include "audio/pcm_output_sink.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brivane {

struct AudioOutputsRequest {
    std::string monitor_device;
    bool monitor_enabled = true;
    double monitor_volume = 1.0;
    std::string obs_device;
    bool obs_enabled = false;
    double obs_volume = 1.0;
    // Hears what the Monitor output plays, after its volume (the output level).
    PcmOutputSink::PlaybackTap monitor_playback_tap;
    // Hears what the Monitor output plays and when the player hears it (the echo canceller's
    // reference).
    PcmOutputSink::HeardTap monitor_heard_tap;
};

class AudioRouter {
public:
    static constexpr const char* MONITOR = "Monitor";
    static constexpr const char* OBS = "OBS";

    // `open_stream` opens each output's device; by default a PortAudio stream.
    explicit AudioRouter(PcmOutputSink::ErrorCallback on_error = {}, OutputStreamOpener open_stream = {});
    ~AudioRouter();
    AudioRouter(const AudioRouter&) = delete;
    AudioRouter& operator=(const AudioRouter&) = delete;

    // Starts a sink for every enabled output, "Monitor" first; a sink that fails has reported
    // through on_error and is left out. True when one started or none was requested.
    bool start(const AudioOutputsRequest& request);

    void write(std::string_view pcm);
    void begin_response();
    void finish_response();
    // Clears every output; returns the largest played time of the interrupted reply, 0 without
    // outputs.
    std::int64_t interrupt();
    void clear();
    void set_enabled(bool flag);
    [[nodiscard]] bool enabled() const;
    // `output` names an output without regard to case ("monitor", "OBS"); others are ignored.
    void set_volume(std::string_view output, double volume);
    [[nodiscard]] bool is_playing() const;
    [[nodiscard]] std::vector<std::string> active_outputs() const;

    // Stops every sink, "Monitor" first. A sink whose stream fails to stop does not keep the next
    // one from stopping; the failures are returned together.
    bool stop(std::string* error_text = nullptr);

private:
    using Sinks = std::vector<std::pair<std::string, std::shared_ptr<PcmOutputSink>>>;
    [[nodiscard]] Sinks sinks() const;

    const PcmOutputSink::ErrorCallback m_on_error;
    const OutputStreamOpener m_open_stream;
    mutable std::mutex m_mutex; // guards m_sinks and m_enabled
    Sinks m_sinks;
    bool m_enabled = true;
    std::recursive_mutex m_lifecycle_mutex; // serialises start and stop
};

} // namespace brivane
