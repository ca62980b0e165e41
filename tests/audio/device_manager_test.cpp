#include "audio/device_manager.h"
#include "audio/microphone.h"
#include "audio/pcm_output_sink.h"
#include "audio_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brivane {
namespace {

TEST(DeviceManagerRecords, OneRecordPerDirectionInputFirst)
{
    const std::vector<DeviceDescription> descriptions = {
        { "  Both ways \t", 2, 2, 48000.0 },
        { "Nothing", 0, 0, 44100.0 },
        { "Speakers", 0, 6, 0.0 },
        { "Mic", 1, -1, 16000.0 },
        { "   ", 1, 0, 44100.0 },
        { std::nullopt, 0, 2, 48000.0 },
    };
    const std::vector<AudioDevice> expected = {
        { "0", "Both ways", "input", 2, 2, 48000.0 },
        { "0", "Both ways", "output", 2, 2, 48000.0 },
        { "2", "Speakers", "output", 0, 6, 24000.0 },
        { "3", "Mic", "input", 1, 0, 16000.0 },
        { "4", "Audio device 4", "input", 1, 0, 44100.0 },
        { "5", "Audio device 5", "output", 0, 2, 48000.0 },
    };
    EXPECT_EQ(DeviceManager::build_records(descriptions), expected);
    EXPECT_EQ(expected[0].display_name(), "Both ways  ·  input");
    EXPECT_EQ(expected[1].display_name(), "Both ways  ·  output");
}

TEST(DeviceManagerLive, ListsTheTestServersDevices)
{
    if (!test::audio_server_available()) {
        GTEST_SKIP() << test::NO_AUDIO_SERVER;
    }
    const std::vector<AudioDevice> devices = DeviceManager::list_devices();
    const auto has = [&](const char* name, const char* kind) {
        return std::any_of(
            devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.name == name && d.kind == kind; });
    };
    EXPECT_TRUE(has("monitor_out", "output"));
    EXPECT_TRUE(has("obs_out", "output"));
    EXPECT_TRUE(has("test_mic", "input"));
    const auto inputs = DeviceManager::list_inputs();
    const auto outputs = DeviceManager::list_outputs();
    EXPECT_EQ(inputs.size() + outputs.size(), devices.size());
    EXPECT_TRUE(std::all_of(inputs.begin(), inputs.end(), [](const auto& d) { return d.kind == "input"; }));
    EXPECT_TRUE(std::all_of(outputs.begin(), outputs.end(), [](const auto& d) { return d.kind == "output"; }));
}

// Runs in a child process whose audio server is a dead socket (see below).
TEST(DeviceManagerWithoutServer, ChildSide)
{
    if (std::getenv("BRIVANE_AUDIO_DEAD_SERVER_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of WithoutAServerNothingHangs";
    }
    // The devices of the pulse plugin cannot be probed, so none is listed; whatever a system may
    // still list (a hardware card) must open or fail, not hang.
    (void)DeviceManager::list_devices();
    std::vector<std::string> errors;
    PcmOutputSink sink("Monitor", "", 1.0, [&](const std::string& message) { errors.push_back(message); });
    if (sink.start()) {
        sink.write(test::tone_pcm(0.1, 440, 1000));
        sink.stop();
    } else {
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].rfind("Monitor を開始できません: ", 0), 0U) << errors[0];
    }
    Microphone microphone;
    std::string error;
    if (microphone.start(&error)) {
        microphone.stop();
    } else {
        EXPECT_FALSE(error.empty());
    }
}

TEST(DeviceManagerWithoutServer, WithoutAServerNothingHangs)
{
    if (!test::audio_server_available()) {
        GTEST_SKIP() << test::NO_AUDIO_SERVER;
    }
    // A fresh process, so that PortAudio initialises with the dead server.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string_view(*variable).rfind("PULSE_SERVER=", 0) != 0) {
            environment.emplace_back(*variable);
        }
    }
    environment.emplace_back("PULSE_SERVER=unix:/nonexistent/brivane-dead-socket");
    environment.emplace_back("BRIVANE_AUDIO_DEAD_SERVER_CHILD=1");
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=DeviceManagerWithoutServer.ChildSide";
    std::string self = "/proc/self/exe";
    char* argv[] = { self.data(), filter.data(), nullptr };
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);

    int status = 0;
    pid_t done = 0;
    for (int waited_ms = 0; waited_ms < 60000 && done == 0; waited_ms += 20) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child hung without an audio server";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace brivane
