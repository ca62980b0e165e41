// Termination signals: the first closes the windows the way the user would; a second one ends
// the program at once, for a clean shutdown that hangs.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace brivane::e2e {
namespace {

constexpr double WAIT_SECONDS = 30.0;

TEST(Termination, ASecondSignalEndsTheProgramAtOnce)
{
    if (const std::string missing = missing_test_environment(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    Display display;
    ASSERT_TRUE(display.is_open());
    ProgramRun run;
    ASSERT_TRUE(run.start({}));
    ASSERT_TRUE(run.wait_for_window(display, WAIT_SECONDS).has_value()) << run.standard_error();

    // Stopped, the program receives both signals before it can act on the first one.
    const auto pid = static_cast<pid_t>(run.pid());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const int status = run.wait_for_exit(WAIT_SECONDS);
    EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT) << status;
}

TEST(Termination, OneSignalClosesTheWindowsAndEndsNormally)
{
    if (const std::string missing = missing_test_environment(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    Display display;
    ASSERT_TRUE(display.is_open());
    ProgramRun run;
    ASSERT_TRUE(run.start({}));
    ASSERT_TRUE(run.wait_for_window(display, WAIT_SECONDS).has_value()) << run.standard_error();
    ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGTERM), 0);
    EXPECT_EQ(run.wait_for_exit(WAIT_SECONDS), 0);
}

} // namespace
} // namespace brivane::e2e
