#pragma once
// Stand-ins for the provider-neutral services a session controller drives (microphone, audio
// router, screen capture) and the factories that make them. Each records what the controller
// asked of it in one shared, locked call log, so tests can check the order across services, and
// a test can hook into any step (for example to stop the session in the middle of it). Each
// stack's tests add their own client stand-in on top.

#include "audio/session_audio_fakes.h"
#include "controller/session_services.h"
#include "support/wait_until.h"

#include <pthread.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brivane::test {

// Whether the thread `tid` of this process is asleep: waiting for a lock, a condition or a timer.
inline bool thread_asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && line.size() > name_end + 2 && line[name_end + 2] == 'S';
}

inline std::string current_thread_name()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Stops the controller's session and waits until the stop has let go of the services and sent its
// closing report on the session thread.
template <typename Controller> [[nodiscard]] bool stop_and_wait(Controller& controller)
{
    controller.stop();
    return wait_until([&controller] { return !controller.is_stopping(); });
}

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

// Factories that make the shared fakes and keep every one they made.
struct FakeSessionServices {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeMicrophone>> microphones;
    std::vector<std::shared_ptr<FakeRouter>> routers;
    std::vector<std::shared_ptr<FakeCapture>> captures;
    // Given to every new microphone.
    std::string microphone_start_error;
    // Applied to each new fake before the controller sees it.
    std::function<void(FakeMicrophone&)> prepare_microphone;
    std::function<void(FakeRouter&)> prepare_router;
    std::function<void(FakeCapture&)> prepare_capture;
    std::function<void()> on_make_capture;

    // Fills the microphone, router and capture factories of a stack's services record.
    template <typename Services> void add_shared_factories(Services& services)
    {
        services.make_microphone = [this](const std::string& device_id, MicrophoneCallbacks callbacks) {
            auto microphone = std::make_shared<FakeMicrophone>(log, device_id, std::move(callbacks));
            microphone->start_error = microphone_start_error;
            if (prepare_microphone) {
                prepare_microphone(*microphone);
            }
            std::lock_guard lock(mutex);
            microphones.push_back(microphone);
            return microphone;
        };
        services.make_audio_router = [this](TextCallback on_error) {
            auto router = std::make_shared<FakeRouter>(log);
            router->on_error = std::move(on_error);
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
    }

    template <typename T> static std::shared_ptr<T> newest(std::mutex& mutex, const std::vector<std::shared_ptr<T>>& v)
    {
        std::lock_guard lock(mutex);
        return v.empty() ? nullptr : v.back();
    }
    std::shared_ptr<FakeRouter> router() { return newest(mutex, routers); }
    std::shared_ptr<FakeCapture> capture() { return newest(mutex, captures); }
    std::size_t microphone_count()
    {
        std::lock_guard lock(mutex);
        return microphones.size();
    }
};

} // namespace brivane::test
