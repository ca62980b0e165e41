#pragma once
// Stand-ins for the services the GPT session controller drives. Each records what the controller
// asked of it in one shared, locked call log, so tests can check the order across services, and
// a test can hook into any step (for example to stop the session in the middle of it).

#include "gpt/app_controller_services.h"

#include <pthread.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brivane::test {

inline std::string current_thread_name()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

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
        int n = 0;
        for (const auto& c : calls) {
            n += c == call ? 1 : 0;
        }
        return n;
    }
};

struct FakeClient final : SessionRealtimeClient {
    FakeClient(std::shared_ptr<CallLog> log, RealtimeClientConfig config, RealtimeClientCallbacks callbacks)
        : log(std::move(log))
        , config(std::move(config))
        , callbacks(std::move(callbacks))
    {
    }
    void start() override { log->add("client.start"); }
    void stop() override
    {
        stop_thread_name = current_thread_name();
        log->add("client.stop");
    }
    bool send_audio(const std::string& pcm) override
    {
        std::lock_guard lock(mutex);
        audio.push_back(pcm);
        return true;
    }
    bool send_image(const std::vector<std::uint8_t>& jpeg, const std::string& memory_context) override
    {
        std::lock_guard lock(mutex);
        images.push_back(jpeg);
        image_contexts.push_back(memory_context);
        return send_image_result;
    }
    bool request_proactive_comment(const std::string& memory_context) override
    {
        std::lock_guard lock(mutex);
        proactive_contexts.push_back(memory_context);
        return true;
    }
    bool truncate_last_response(int played_ms) override
    {
        std::lock_guard lock(mutex);
        truncations.push_back(played_ms);
        return true;
    }

    std::shared_ptr<CallLog> log;
    RealtimeClientConfig config;
    RealtimeClientCallbacks callbacks;
    std::mutex mutex;
    std::vector<std::string> audio;
    std::vector<std::vector<std::uint8_t>> images;
    std::vector<std::string> image_contexts;
    std::vector<std::string> proactive_contexts;
    std::vector<int> truncations;
    bool send_image_result = true;
    std::string stop_thread_name;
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
    MicrophoneCallbacks callbacks;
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
    }
    void begin_response() override { log->add("router.begin_response"); }
    void finish_response() override { log->add("router.finish_response"); }
    int interrupt() override
    {
        log->add("router.interrupt");
        return played_ms;
    }
    void set_enabled(bool flag) override { enabled = flag; }
    void set_volume(const std::string& output, double volume) override
    {
        std::lock_guard lock(mutex);
        volumes.emplace_back(output, volume);
    }
    bool is_playing() const override { return false; }

    std::shared_ptr<CallLog> log;
    std::function<void()> on_start;
    AudioOutputsRequest last_outputs;
    std::atomic<bool> running = false;
    std::atomic<bool> enabled = true;
    int played_ms = 0;
    std::mutex mutex;
    std::vector<std::string> written;
    std::vector<std::pair<std::string, double>> volumes;
};

struct FakeCapture final : SessionScreenCapture {
    FakeCapture(std::shared_ptr<CallLog> log, ScreenCaptureOptions options, ScreenCaptureCallbacks callbacks)
        : log(std::move(log))
        , options(std::move(options))
        , callbacks(std::move(callbacks))
    {
    }
    void start() override
    {
        log->add("capture.start");
        if (on_start) {
            on_start();
        }
        running = true;
    }
    void stop() override
    {
        log->add("capture.stop");
        running = false;
    }
    bool is_running() const override { return running; }
    void request_snapshot() override { log->add("capture.request_snapshot"); }

    std::shared_ptr<CallLog> log;
    ScreenCaptureOptions options;
    ScreenCaptureCallbacks callbacks;
    std::function<void()> on_start;
    std::atomic<bool> running = false;
};

// Factories that make the fakes and keep every one they made.
struct FakeServices {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeClient>> clients;
    std::vector<std::shared_ptr<FakeMicrophone>> microphones;
    std::vector<std::shared_ptr<FakeRouter>> routers;
    std::vector<std::shared_ptr<FakeCapture>> captures;
    // Applied to each new fake before the controller sees it.
    std::function<void(FakeMicrophone&)> prepare_microphone;
    std::function<void(FakeRouter&)> prepare_router;
    std::function<void(FakeCapture&)> prepare_capture;
    std::function<void()> on_make_capture;

    AppControllerServices factories()
    {
        AppControllerServices services;
        services.make_client = [this](const RealtimeClientConfig& config, RealtimeClientCallbacks callbacks) {
            auto client = std::make_shared<FakeClient>(log, config, std::move(callbacks));
            std::lock_guard lock(mutex);
            clients.push_back(client);
            return client;
        };
        services.make_microphone = [this](const std::string& device_id, MicrophoneCallbacks callbacks) {
            auto microphone = std::make_shared<FakeMicrophone>(log, device_id, std::move(callbacks));
            if (prepare_microphone) {
                prepare_microphone(*microphone);
            }
            std::lock_guard lock(mutex);
            microphones.push_back(microphone);
            return microphone;
        };
        services.make_audio_router = [this](TextCallback) {
            auto router = std::make_shared<FakeRouter>(log);
            if (prepare_router) {
                prepare_router(*router);
            }
            std::lock_guard lock(mutex);
            routers.push_back(router);
            return router;
        };
        services.make_screen_capture = [this](const ScreenCaptureOptions& options, ScreenCaptureCallbacks callbacks) {
            if (on_make_capture) {
                on_make_capture();
            }
            auto capture = std::make_shared<FakeCapture>(log, options, std::move(callbacks));
            if (prepare_capture) {
                prepare_capture(*capture);
            }
            std::lock_guard lock(mutex);
            captures.push_back(capture);
            return capture;
        };
        return services;
    }

    std::shared_ptr<FakeClient> client(std::size_t i = 0)
    {
        std::lock_guard lock(mutex);
        return i < clients.size() ? clients[i] : nullptr;
    }
};

} // namespace brivane::test
