// Stop and destruction of both session controllers while a session-ready step waits for a slow
// device (3 s, longer than a client's own bound for its threads to end). The real clients talk to
// the fake services over TLS; the microphone, router and capture worker are stand-ins, one of
// them slow. No round may crash, leave a client thread behind, leave a service running or let a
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

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brivane {
namespace {

using test::FakeSessionServices;

constexpr auto SLOW_DEVICE = std::chrono::seconds(3);

// The slow device makes every step take seconds: a longer deadline than the shared default.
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

struct SlowDevice {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;

    // Runs on the client's reader thread, inside the controller's session-ready step.
    void wait_like_a_slow_device()
    {
        {
            std::lock_guard lock(mutex);
            reached = true;
        }
        changed.notify_all();
        std::this_thread::sleep_for(SLOW_DEVICE);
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

// Nothing a round made is still running once its stop or destruction has returned.
void expect_nothing_left_running(FakeSessionServices& services, int round)
{
    std::lock_guard lock(services.mutex);
    for (const auto& microphone : services.microphones) {
        EXPECT_FALSE(microphone->running) << "round " << round;
    }
    for (const auto& router : services.routers) {
        EXPECT_FALSE(router->running) << "round " << round;
    }
    for (const auto& capture : services.captures) {
        EXPECT_FALSE(capture->running) << "round " << round;
    }
}

class SlowSessionStartTest : public ::testing::Test {
protected:
    static constexpr int ROUNDS = 20;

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

    // One round: start, let the slow step begin on the reader thread, then stop the session or
    // destroy the controller (the window closing) while the step still waits.
    template <typename Controller, typename Settings, typename Services>
    void run_round(int round, const std::function<std::unique_ptr<Controller>(Services)>& make,
        const std::function<Services(FakeSessionServices&)>& services_for, const Settings& settings,
        std::initializer_list<const char*> client_threads)
    {
        FakeSessionServices services;
        SlowDevice device;
        const SlowStep step = SLOW_STEPS[round % std::size(SLOW_STEPS)];
        const bool destroy = (round / static_cast<int>(std::size(SLOW_STEPS))) % 2 == 1;
        device.arm(services, step);

        auto controller = make(services_for(services));
        controller->start(settings);
        ASSERT_TRUE(controller->is_running()) << "round " << round;
        ASSERT_TRUE(device.wait_reached()) << "round " << round;
        if (destroy) {
            controller.reset();
        } else {
            controller->stop();
            EXPECT_FALSE(controller->is_running()) << "round " << round;
        }
        expect_nothing_left_running(services, round);
        EXPECT_TRUE(wait_until([&] { return threads_named(client_threads) == 0; })) << "round " << round;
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

    for (int round = 0; round < ROUNDS; ++round) {
        run_round<AppController, AppSettings, AppControllerServices>(
            round,
            [&](AppControllerServices services) { return std::make_unique<AppController>(store, std::move(services)); },
            [](FakeSessionServices& fakes) {
                AppControllerServices services;
                services.make_client = real_realtime_client_factory();
                fakes.add_shared_factories(services);
                return services;
            },
            settings, { "realtime-" });
        if (HasFatalFailure()) {
            break;
        }
    }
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

    for (int round = 0; round < ROUNDS; ++round) {
        run_round<GeminiAppController, GeminiSettings, GeminiAppControllerServices>(
            round,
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
        if (HasFatalFailure()) {
            break;
        }
    }
    server.stop();
    ::unsetenv(GeminiLiveClient::ENDPOINT_OVERRIDE_VARIABLE);
    ::unsetenv("GEMINI_API_KEY");
}

} // namespace
} // namespace brivane
