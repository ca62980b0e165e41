// The program's command line: bad options end it at once with a usage message and status 2,
// before any window or file exists; --help names every option.

#include "e2e_support.h"

#include <gtest/gtest.h>

namespace brivane::e2e {
namespace {

TEST(CommandLine, BadOptionsGiveUsageAndStatusTwoWithoutTouchingAnything)
{
    const std::vector<QStringList> rows {
        { QStringLiteral("--frobnicate") },
        { QStringLiteral("-x") },
        { QStringLiteral("--start") },
        { QStringLiteral("--start"), QStringLiteral("claude") },
        { QStringLiteral("--start=openai") },
        { QStringLiteral("--start"), QStringLiteral("gpt"), QStringLiteral("--start"), QStringLiteral("gemini") },
        { QStringLiteral("stray-argument") },
        { QStringLiteral("--mic"), QStringLiteral("loud") },
        { QStringLiteral("--stop"), QStringLiteral("--look-now") },
        { QStringLiteral("--start"), QStringLiteral("gpt"), QStringLiteral("--stop") },
    };
    for (const QStringList& arguments : rows) {
        ProgramRun run;
        run.set_environment(QStringLiteral("DISPLAY"), QString()); // must not need one
        ASSERT_TRUE(run.start(arguments));
        EXPECT_EQ(run.wait_for_exit(30.0), 2) << arguments.join(' ').toStdString();
        const std::string error = run.standard_error();
        EXPECT_NE(error.find("Usage:"), std::string::npos) << arguments.join(' ').toStdString() << ": " << error;
        EXPECT_TRUE(std::filesystem::is_empty(run.home())) << arguments.join(' ').toStdString();
    }
}

TEST(CommandLine, HelpNamesTheStartOption)
{
    ProgramRun run;
    run.set_environment(QStringLiteral("DISPLAY"), QString());
    ASSERT_TRUE(run.start({ QStringLiteral("--help") }));
    EXPECT_EQ(run.wait_for_exit(30.0), 0);
    const std::string help = run.standard_output();
    EXPECT_NE(help.find("--start <gpt|gemini>"), std::string::npos) << help;
    EXPECT_NE(help.find("--version"), std::string::npos) << help;
}

TEST(CommandLine, QtsOwnOptionsAreLeftToQt)
{
    const std::vector<QStringList> rows {
        { QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--version") },
        { QStringLiteral("-style=Fusion"), QStringLiteral("--version") },
        { QStringLiteral("--reverse"), QStringLiteral("--version") },
    };
    for (const QStringList& arguments : rows) {
        ProgramRun run;
        run.set_environment(QStringLiteral("DISPLAY"), QString());
        ASSERT_TRUE(run.start(arguments));
        EXPECT_EQ(run.wait_for_exit(30.0), 0) << arguments.join(' ').toStdString() << ": " << run.standard_error();
        EXPECT_EQ(run.standard_output().rfind("AI Brivane ", 0), 0u) << arguments.join(' ').toStdString();
    }
}

} // namespace
} // namespace brivane::e2e
