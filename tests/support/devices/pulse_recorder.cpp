#include "support/devices/pulse_recorder.h"

#include "common/clock.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brivane::test {

namespace {

double rms_of(const std::int16_t* samples, std::size_t count)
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

} // namespace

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
    std::vector<std::int16_t> samples(m_bytes.size() / 2);
    std::memcpy(samples.data(), m_bytes.data(), samples.size() * 2);
    return samples;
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

std::vector<std::int16_t> PulseRecorder::first_channel(std::size_t from) const
{
    const std::vector<std::int16_t> all = samples();
    std::vector<std::int16_t> channel;
    const auto step = static_cast<std::size_t>(m_channels);
    for (std::size_t i = from - from % step; i < all.size(); i += step) {
        channel.push_back(all[i]);
    }
    return channel;
}

double PulseRecorder::loudest_rms(double since) const
{
    std::size_t from = 0;
    {
        std::lock_guard lock(m_mutex);
        std::size_t before = 0;
        for (const Arrival& arrival : m_arrivals) {
            if (arrival.time_seconds > since) {
                break;
            }
            before = arrival.sample_count;
        }
        from = before;
    }
    const std::vector<std::int16_t> channel = first_channel(from);
    const std::size_t window = SAMPLE_RATE / 10;
    double loudest = 0.0;
    for (std::size_t start = 0; start + window <= channel.size(); start += window) {
        loudest = std::max(loudest, rms_of(channel.data() + start, window));
    }
    return loudest;
}

std::int64_t PulseRecorder::loud_ms(double threshold) const
{
    const std::vector<std::int16_t> channel = first_channel(0);
    const std::size_t window = SAMPLE_RATE / 100;
    std::int64_t loud = 0;
    for (std::size_t start = 0; start + window <= channel.size(); start += window) {
        loud += rms_of(channel.data() + start, window) > threshold ? 10 : 0;
    }
    return loud;
}

std::int64_t PulseRecorder::quiet_tail_ms(double threshold) const
{
    const std::vector<std::int16_t> channel = first_channel(0);
    const std::size_t window = SAMPLE_RATE / 100;
    std::int64_t quiet = 0;
    for (std::size_t end = channel.size() - channel.size() % window; end >= window; end -= window) {
        if (rms_of(channel.data() + end - window, window) > threshold) {
            break;
        }
        quiet += 10;
    }
    return quiet;
}

} // namespace brivane::test
