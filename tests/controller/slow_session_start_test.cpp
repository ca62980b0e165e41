// Stop and destruction of both session controllers while a session-ready step waits for a slow
// device. The real clients talk to the fake services over TLS; the microphone, router and capture
// worker are stand-ins, one of them slow. Each slow step meets a stop once and a destruction (the
// window closing) once. The device answers only once the stop has returned, so the stop never
// waits for it and the step goes on into a session that has ended; when the controller is
// destroyed, only once the client has given up waiting for its reader thread (its own bound) and
// the stop has gone on without it. No case may crash, leave a client thread behind, leave a service running or let a
// thread touch a destroyed controller (ASan and LeakSanitizer see to the last two).

#include "controller/session_fakes.h"
#include "gemini/gemini_app_controller.h"
#include "gemini/gemini_config_store.h"
#include "gpt/app_controller.h"
#include "gpt/config_store.h"
#include "support/fake_live_server.h"
#include "support/fake_realtime_server.h"
#include "support/tls_test_certificates.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brivane {
namespace {

using test::FakeSessionServices;
using test::thread_asleep;

// A destruction's case waits out the client's bound for its reader thread: a longer deadline than
// the shared default.
template <typename Predicate> bool wait_until(Predicate predicate, double seconds = 20.0)
{
    return test::wait_until(predicate, seconds);
}

// How many of this process's threads have a name that starts with one of the prefixes.
int threads_named(std::initializer_list<const char*> prefixes)
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        for (const char* prefix : prefixes) {
            count += name.rfind(prefix, 0) == 0 ? 1 : 0;
        }
    }
    closedir(tasks);
    return count;
}

// The session-ready step that waits for the slow device, and the signal that it has begun.
enum class SlowStep { router_start, microphone_start, capture_make, capture_start };
constexpr SlowStep SLOW_STEPS[]
    = { SlowStep::router_start, SlowStep::microphone_start, SlowStep::capture_make, SlowStep::capture_start };
constexpr const char* SLOW_STEP_NAMES[] = { "router start", "microphone start", "capture made", "capture start" };

struct SlowDevice {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    // When the device answers; set before the session starts.
    std::function<bool()> released;
    std::atomic<bool> released_in_time = true;

    // Runs on the client's reader thread, inside the controller's session-ready step.
    void wait_like_a_slow_device()
    {
        {
            std::lock_guard lock(mutex);
            reached = true;
        }
        changed.notify_all();
        released_in_time = wait_until(released, 30.0);
    }
    bool wait_reached()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [this] { return reached; });
    }
    void arm(FakeSessionServices& services, SlowStep step)
    {
        services.prepare_router = [this, step](test::FakeRouter& router) {
            if (step == SlowStep::router_start) {
                router.on_start = [this] { wait_like_a_slow_device(); };
            }
        };
        services.prepare_microphone = [this, step](test::FakeMicrophone& microphone) {
            if (step == SlowStep::microphone_start) {
                microphone.on_start = [this] { wait_like_a_slow_device(); };
            }
        };
        services.on_make_capture = [this, step] {
            if (step == SlowStep::capture_make) {
                wait_like_a_slow_device();
            }
        };
        services.prepare_capture = [this, step](test::FakeCapture& capture) {
            if (step == SlowStep::capture_start) {
                capture.on_start = [this] { wait_like_a_slow_device(); };
            }
        };
    }
};

// Nothing a case made is still running once its stop or destruction has returned.
void expect_nothing_left_running(FakeSessionServices& services)
{
    std::lock_guard lock(services.mutex);
    for (const auto& microphone : services.microphones) {
        EXPECT_FALSE(microphone->running);
    }
    for (const auto& router : services.routers) {
        EXPECT_FALSE(router->running);
    }
    for (const auto& capture : services.captures) {
        EXPECT_FALSE(capture->running);
    }
}

class SlowSessionStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensure_core_application();
        test::trust_test_ca();
        m_root = std::filesystem::temp_directory_path()
            / ("brivane-slow-start-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    // Every case: each slow step meets a stop, then a destruction.
    template <typename Controller, typename Settings, typename Services>
    void run_cases(const std::function<std::unique_ptr<Controller>(Services)>& make,
        const std::function<Services(FakeSessionServices&)>& services_for, const Settings& settings,
        std::initializer_list<const char*> client_threads)
    {
        for (const bool destroy : { false, true }) {
            for (std::size_t step = 0; step < std::size(SLOW_STEPS); ++step) {
                run_case<Controller>(step, destroy, make, services_for, settings, client_threads);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }

    // Start, let the slow step begin on the reader thread, then stop the session or destroy the
    // controller while the step still waits.
    template <typename Controller, typename Settings, typename Services>
    void run_case(std::size_t step_index, bool destroy,
        const std::function<std::unique_ptr<Controller>(Services)>& make,
        const std::function<Services(FakeSessionServices&)>& services_for, const Settings& settings,
        std::initializer_list<const char*> client_threads)
    {
        SCOPED_TRACE(
            std::string(destroy ? "destroyed" : "stopped") + " during the slow " + SLOW_STEP_NAMES[step_index]);
        FakeSessionServices services;
        SlowDevice device;
        device.arm(services, SLOW_STEPS[step_index]);
        auto controller = make(services_for(services));
        std::atomic<bool> stop_returned = false;
        if (destroy) {
            // The stop lets go of the router after the client: by then the client has given up on
            // its reader thread, which is still inside the step. The step goes on once this thread
            // is asleep after that, in the stop's wait for the step's callback, which alone keeps
            // the controller alive (without it, the controller would be gone by then).
            device.released = [&services, destroying = ::gettid()] {
                return services.log->count("router.stop") > 0 && thread_asleep(destroying);
            };
        } else {
            // The stop has returned, and the session is closed: the window never waits for the device.
            device.released = [&stop_returned] { return stop_returned.load(); };
        }

        controller->start(settings);
        ASSERT_TRUE(controller->is_running());
        ASSERT_TRUE(device.wait_reached());
        if (destroy) {
            controller.reset();
        } else {
            controller->stop();
            EXPECT_FALSE(controller->is_running());
            stop_returned = true;
            EXPECT_TRUE(wait_until([&] { return !controller->is_stopping(); }));
        }
        EXPECT_TRUE(device.released_in_time) << "the slow step was never let go";
        expect_nothing_left_running(services);
        EXPECT_TRUE(wait_until([&] { return threads_named(client_threads) == 0; }));
        controller.reset();
    }

    std::filesystem::path m_root;
};

TEST_F(SlowSessionStartTest, GptStopAndCloseDuringASlowSessionReady)
{
    test::FakeRealtimeServer server;
    ASSERT_TRUE(server.start());
    ::setenv(RealtimeClient::URL_OVERRIDE_VARIABLE, server.base_url().c_str(), 1);
    ::setenv("OPENAI_API_KEY", "sk-test-slow-start-0123456789", 1);
    const ConfigStore store(m_root);
    AppSettings settings;
    settings.budget.enabled = false;

    run_cases<AppController, AppSettings, AppControllerServices>(
        [&](AppControllerServices services) { return std::make_unique<AppController>(store, std::move(services)); },
        [](FakeSessionServices& fakes) {
            AppControllerServices services;
            services.make_client = real_realtime_client_factory();
            fakes.add_shared_factories(services);
            return services;
        },
        settings, { "realtime-" });
    server.stop();
    ::unsetenv(RealtimeClient::URL_OVERRIDE_VARIABLE);
    ::unsetenv("OPENAI_API_KEY");
}

TEST_F(SlowSessionStartTest, GeminiStopAndCloseDuringASlowSessionReady)
{
    test::FakeLiveServer server;
    ASSERT_TRUE(server.start());
    ::setenv(GeminiLiveClient::ENDPOINT_OVERRIDE_VARIABLE, server.base_url().c_str(), 1);
    ::setenv("GEMINI_API_KEY", "AIzaSlowStartTestKey", 1);
    const GeminiConfigStore store(m_root);
    GeminiSettings settings;
    settings.budget.enabled = false;

    run_cases<GeminiAppController, GeminiSettings, GeminiAppControllerServices>(
        [&](GeminiAppControllerServices services) {
            return std::make_unique<GeminiAppController>(store, std::move(services));
        },
        [](FakeSessionServices& fakes) {
            GeminiAppControllerServices services;
            services.make_client = real_gemini_client_factory();
            fakes.add_shared_factories(services);
            return services;
        },
        settings, { "gemini-websocke", "gemini-audio", "gemini-turn" });
    server.stop();
    ::unsetenv(GeminiLiveClient::ENDPOINT_OVERRIDE_VARIABLE);
    ::unsetenv("GEMINI_API_KEY");
}

} // namespace
} // namespace brivane
