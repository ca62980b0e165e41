#include "audio_test_support.h"

#include "audio/device_manager.h"
#include "common/clock.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <numbers>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brivane::test {

bool audio_server_available()
{
    const char* server = std::getenv("PULSE_SERVER");
    return server != nullptr && server[0] != '\0';
}

AudioDeviceLock::AudioDeviceLock()
{
    const char* folder = std::getenv("BRIVANE_TEST_TMP");
    const std::string path
        = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") + "/brivane-audio.lock";
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd >= 0) {
        flock(m_fd, LOCK_EX);
    }
}

AudioDeviceLock::~AudioDeviceLock()
{
    if (m_fd >= 0) {
        flock(m_fd, LOCK_UN);
        close(m_fd);
    }
}

std::string device_id_named(std::string_view name, std::string_view kind)
{
    for (const AudioDevice& device : DeviceManager::list_devices()) {
        if (device.name == name && device.kind == kind) {
            return device.id;
        }
    }
    return {};
}

std::string tone_pcm(double seconds, double frequency_hz, int amplitude, int rate)
{
    const auto count = static_cast<std::size_t>(seconds * rate);
    std::string pcm(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / rate)));
        std::memcpy(pcm.data() + 2 * i, &sample, 2);
    }
    return pcm;
}

std::vector<std::int16_t> to_samples(std::string_view pcm)
{
    std::vector<std::int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return samples;
}

double rms(const std::int16_t* samples, std::size_t count)
{
    if (count == 0) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return std::sqrt(sum / static_cast<double>(count));
}

PulseRecorder::PulseRecorder(std::string source, int channels)
    : m_source(std::move(source))
    , m_channels(channels)
{
}

PulseRecorder::~PulseRecorder()
{
    stop();
}

bool PulseRecorder::start()
{
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string device = "--device=" + m_source;
    const std::string channels = "--channels=" + std::to_string(m_channels);
    const char* argv[] = { "parec", device.c_str(), "--raw", "--format=s16le", "--rate=24000", channels.c_str(),
        "--latency-msec=10", nullptr };
    const int result = posix_spawnp(&m_pid, "parec", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (result != 0) {
        close(fds[0]);
        m_pid = -1;
        return false;
    }
    m_fd = fds[0];
    m_reader = std::thread([this] { read_loop(); });
    return true;
}

void PulseRecorder::read_loop()
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(m_fd, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        std::lock_guard lock(m_mutex);
        m_bytes.append(buffer, static_cast<std::size_t>(count));
        m_arrivals.push_back({ monotonic_seconds(), m_bytes.size() / 2 });
    }
}

void PulseRecorder::stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

std::vector<std::int16_t> PulseRecorder::samples() const
{
    std::lock_guard lock(m_mutex);
    return to_samples(m_bytes);
}

std::vector<PulseRecorder::Arrival> PulseRecorder::arrivals() const
{
    std::lock_guard lock(m_mutex);
    return m_arrivals;
}

double PulseRecorder::arrival_time_of(std::size_t index) const
{
    std::lock_guard lock(m_mutex);
    for (const Arrival& arrival : m_arrivals) {
        if (arrival.sample_count > index) {
            return arrival.time_seconds;
        }
    }
    return m_arrivals.empty() ? 0.0 : m_arrivals.back().time_seconds;
}

bool PulseRecorder::wait_for_samples(std::size_t sample_count, double seconds) const
{
    const double deadline = monotonic_seconds() + seconds;
    while (monotonic_seconds() < deadline) {
        {
            std::lock_guard lock(m_mutex);
            if (m_bytes.size() / 2 >= sample_count) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace brivane::test
