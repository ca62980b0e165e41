// One copy of the program per application folder: a second start hands its request to the
// running copy and ends; the stream-deck requests (--stop, --mic, --look-now) reach the running
// copy, or say that none runs.

#include "e2e_support.h"

#include <gtest/gtest.h>

namespace brivane::e2e {
namespace {

constexpr double WAIT_SECONDS = 30.0; // sanitizer builds on a loaded machine start slowly

TEST(RunningCopy, RequestsWithoutARunningCopySaySoAndEndWithStatusOne)
{
    const std::vector<QStringList> rows {
        { QStringLiteral("--stop") },
        { QStringLiteral("--mic"), QStringLiteral("toggle") },
        { QStringLiteral("--look-now") },
    };
    for (const QStringList& arguments : rows) {
        ProgramRun run;
        run.set_environment(QStringLiteral("DISPLAY"), QString()); // must not need one
        ASSERT_TRUE(run.start(arguments));
        EXPECT_EQ(run.wait_for_exit(WAIT_SECONDS), 1) << arguments.join(' ').toStdString();
        EXPECT_NE(run.standard_error().find("not running"), std::string::npos)
            << arguments.join(' ').toStdString() << ": " << run.standard_error();
    }
}

TEST(RunningCopy, ASecondStartHandsItsRequestToTheRunningCopy)
{
    if (const std::string missing = missing_test_environment(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    Display display;
    ASSERT_TRUE(display.is_open());
    ProgramRun first;
    ASSERT_TRUE(first.start({}));
    ASSERT_TRUE(first.wait_for_window(display, WAIT_SECONDS).has_value()) << first.standard_error();

    auto second_run = [&](const QStringList& arguments) {
        ProgramRun second;
        second.set_environment(QStringLiteral("AI_BRIVANE_HOME"), QString::fromStdString(first.home().string()));
        EXPECT_TRUE(second.start(arguments));
        const int status = second.wait_for_exit(WAIT_SECONDS);
        return std::make_pair(status, second.standard_error());
    };

    // Without a key the start is refused in the running copy's window, which logs why.
    const auto [start_status, start_error] = second_run({ QStringLiteral("--start"), QStringLiteral("gpt") });
    EXPECT_EQ(start_status, 0) << start_error;
    EXPECT_TRUE(first.wait_for_log_line("OPENAI_API_KEY が設定されていません", WAIT_SECONDS));
    EXPECT_TRUE(first.running());

    // Nothing runs, so there is nothing to stop; the microphone switch answers.
    const auto [stop_status, stop_error] = second_run({ QStringLiteral("--stop") });
    EXPECT_EQ(stop_status, 1);
    EXPECT_NE(stop_error.find("no session is running"), std::string::npos) << stop_error;
    const auto [mic_status, mic_error] = second_run({ QStringLiteral("--mic"), QStringLiteral("off") });
    EXPECT_EQ(mic_status, 0) << mic_error;
    // A plain second start shows the running window and ends.
    const auto [raise_status, raise_error] = second_run({});
    EXPECT_EQ(raise_status, 0) << raise_error;

    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.close_and_wait(display, WAIT_SECONDS), 0);
}

} // namespace
} // namespace brivane::e2e
