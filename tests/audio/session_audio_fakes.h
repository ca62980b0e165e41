#pragma once
// Stand-ins for the two audio devices of a session (microphone, audio router). Each records what
// it was asked in a shared, locked call log, so tests can check the order across devices, and a
// test can hook into a start (for example to stop the session in the middle of it).

#include "audio/session_audio_devices.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brivane::test {

// One locked record of the calls made on every stand-in, in order across services.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;

    void add(const std::string& call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    int count(const std::string& call)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
};

// The microphone callbacks as a test drives them: a block is PCM and, when the test cares, the
// time its first sample was captured.
struct FakeMicrophoneCallbacks {
    struct Audio {
        std::function<void(MicrophoneBlock block)> deliver;
        void operator()(std::string pcm, double captured_at = std::numeric_limits<double>::quiet_NaN()) const
        {
            deliver(MicrophoneBlock { std::move(pcm), captured_at });
        }
    };

    explicit FakeMicrophoneCallbacks(MicrophoneCallbacks real)
        : on_audio { std::move(real.on_audio) }
        , on_level(std::move(real.on_level))
        , on_error(std::move(real.on_error))
    {
    }

    Audio on_audio;
    std::function<void(double level)> on_level;
    std::function<void(const std::string& message)> on_error;
};

struct FakeMicrophone final : SessionMicrophone {
    FakeMicrophone(std::shared_ptr<CallLog> log, std::string device_id, MicrophoneCallbacks callbacks)
        : log(std::move(log))
        , device_id(std::move(device_id))
        , callbacks(std::move(callbacks))
    {
    }
    bool start(std::string& error_text) override
    {
        log->add("microphone.start");
        if (on_start) {
            on_start();
        }
        if (!start_error.empty()) {
            error_text = start_error;
            return false;
        }
        running = true;
        return true;
    }
    void stop() override
    {
        log->add("microphone.stop");
        running = false;
    }
    void set_enabled(bool flag) override { enabled = flag; }

    std::shared_ptr<CallLog> log;
    std::string device_id;
    FakeMicrophoneCallbacks callbacks;
    std::function<void()> on_start;
    std::string start_error;
    std::atomic<bool> running = false;
    std::atomic<bool> enabled = true;
};

struct FakeRouter final : SessionAudioRouter {
    explicit FakeRouter(std::shared_ptr<CallLog> log)
        : log(std::move(log))
    {
    }
    bool start(const AudioOutputsRequest& outputs) override
    {
        log->add("router.start");
        if (on_start) {
            on_start();
        }
        last_outputs = outputs;
        running = true;
        return true;
    }
    void stop() override
    {
        log->add("router.stop");
        running = false;
    }
    void write(const std::string& pcm) override
    {
        std::lock_guard lock(mutex);
        written.push_back(pcm);
        written_bytes += pcm.size();
    }
    void begin_response() override { log->add("router.begin_response"); }
    void finish_response() override { log->add("router.finish_response"); }
    int interrupt() override
    {
        log->add("router.interrupt");
        return played_ms;
    }
    void set_enabled(bool flag) override { enabled = flag; }
    void set_volume(AudioOutput output, double volume) override
    {
        log->add(std::string("router.volume ") + (output == AudioOutput::monitor ? "monitor" : "obs") + " "
            + std::to_string(volume).substr(0, 4));
        std::lock_guard lock(mutex);
        volumes.emplace_back(output, volume);
    }
    bool is_playing() const override { return playing; }

    std::shared_ptr<CallLog> log;
    std::function<void(const std::string& message)> on_error; // the session's error report
    std::function<void()> on_start;
    AudioOutputsRequest last_outputs;
    std::atomic<bool> running = false;
    std::atomic<bool> enabled = true;
    std::atomic<bool> playing = false;
    int played_ms = 0;
    std::mutex mutex;
    std::vector<std::string> written;
    std::atomic<std::size_t> written_bytes = 0;
    std::vector<std::pair<AudioOutput, double>> volumes;
};

} // namespace brivane::test
