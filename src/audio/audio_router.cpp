#include "audio/audio_router.h"

#include "common/text.h"

#include <algorithm>

namespace brivane {

AudioRouter::AudioRouter(PcmOutputSink::ErrorCallback on_error, OutputStreamOpener open_stream)
    : m_on_error(std::move(on_error))
    , m_open_stream(std::move(open_stream))
{
}

AudioRouter::~AudioRouter()
{
    stop();
}

bool AudioRouter::start(const AudioOutputsRequest& request)
{
    std::lock_guard lifecycle(m_lifecycle_mutex);
    stop();
    struct Output {
        const char* name;
        const std::string& device;
        double volume;
    };
    std::vector<Output> requested;
    if (request.monitor_enabled) {
        requested.push_back({ MONITOR, request.monitor_device, request.monitor_volume });
    }
    if (request.obs_enabled) {
        requested.push_back({ OBS, request.obs_device, request.obs_volume });
    }
    Sinks started;
    for (const Output& output : requested) {
        auto sink
            = std::make_shared<PcmOutputSink>(output.name, output.device, output.volume, m_on_error, m_open_stream);
        if (std::string_view(output.name) == MONITOR) {
            if (request.monitor_playback_tap) {
                sink->set_playback_tap(request.monitor_playback_tap);
            }
            if (request.monitor_heard_tap) {
                sink->set_heard_tap(request.monitor_heard_tap);
            }
        }
        if (sink->start()) {
            started.emplace_back(output.name, std::move(sink));
        }
    }
    const bool success = requested.empty() || !started.empty();
    std::lock_guard lock(m_mutex);
    m_sinks = std::move(started);
    return success;
}

AudioRouter::Sinks AudioRouter::sinks() const
{
    std::lock_guard lock(m_mutex);
    return m_sinks;
}

void AudioRouter::write(std::string_view pcm)
{
    Sinks current;
    {
        std::lock_guard lock(m_mutex);
        if (!m_enabled) {
            return;
        }
        current = m_sinks;
    }
    for (const auto& [name, sink] : current) {
        sink->write(pcm);
    }
}

void AudioRouter::begin_response()
{
    for (const auto& [name, sink] : sinks()) {
        sink->begin_response();
    }
}

void AudioRouter::finish_response()
{
    Sinks current;
    {
        std::lock_guard lock(m_mutex);
        if (!m_enabled) {
            return;
        }
        current = m_sinks;
    }
    for (const auto& [name, sink] : current) {
        sink->finish_response();
    }
}

std::int64_t AudioRouter::interrupt()
{
    const Sinks current = sinks();
    std::int64_t played_ms = 0;
    for (const auto& [name, sink] : current) {
        played_ms = std::max(played_ms, sink->played_ms());
    }
    for (const auto& [name, sink] : current) {
        sink->clear();
    }
    return played_ms;
}

void AudioRouter::clear()
{
    for (const auto& [name, sink] : sinks()) {
        sink->clear();
    }
}

void AudioRouter::set_enabled(bool flag)
{
    {
        std::lock_guard lock(m_mutex);
        m_enabled = flag;
    }
    if (!flag) {
        clear();
    }
}

bool AudioRouter::enabled() const
{
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

void AudioRouter::set_volume(std::string_view output, double volume)
{
    const std::string wanted = ascii_lower(output);
    for (const auto& [name, sink] : sinks()) {
        if (ascii_lower(name) == wanted) {
            sink->set_volume(volume);
        }
    }
}

bool AudioRouter::is_playing() const
{
    const Sinks current = sinks();
    return std::any_of(current.begin(), current.end(), [](const auto& entry) { return entry.second->is_playing(); });
}

std::vector<std::string> AudioRouter::active_outputs() const
{
    std::vector<std::string> names;
    for (const auto& [name, sink] : sinks()) {
        names.push_back(name);
    }
    return names;
}

bool AudioRouter::stop(std::string* error_text)
{
    std::lock_guard lifecycle(m_lifecycle_mutex);
    Sinks taken;
    {
        std::lock_guard lock(m_mutex);
        taken.swap(m_sinks);
    }
    std::string failures;
    for (const auto& [name, sink] : taken) {
        std::string failure;
        if (!sink->stop(&failure)) {
            failures += (failures.empty() ? "" : "; ") + name + ": " + failure;
        }
    }
    if (!failures.empty() && error_text != nullptr) {
        *error_text = failures;
    }
    return failures.empty();
}

} // namespace brivane
