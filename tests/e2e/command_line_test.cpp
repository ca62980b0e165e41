// The program's command line and its first moments: bad options end it at once with a usage
// message and status 2, before any window or file exists; --help names every option; without a
// display it says so in one line and ends with status 1; a normal start keeps the sound libraries'
// probing off the terminal; a Wayland desktop is told that screen capture needs an X11 session.

#include "app/display_environment.h"
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <optional>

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

TEST(CommandLine, WithoutADisplayItSaysSoInOneLineAndEndsWithStatusOne)
{
    const std::vector<std::pair<QStringList, QString>> rows {
        // arguments, QT_QPA_PLATFORM
        { {}, {} },
        { { QStringLiteral("--start"), QStringLiteral("gemini") }, {} },
        { { QStringLiteral("-platform"), QStringLiteral("xcb") }, {} },
        { {}, QStringLiteral("xcb") },
    };
    for (const auto& [arguments, platform] : rows) {
        SCOPED_TRACE(arguments.join(' ').toStdString() + " / " + platform.toStdString());
        ProgramRun run;
        run.set_environment(QStringLiteral("DISPLAY"), QString());
        run.set_environment(QStringLiteral("WAYLAND_DISPLAY"), QString());
        if (!platform.isEmpty()) {
            run.set_environment(QStringLiteral("QT_QPA_PLATFORM"), platform);
        }
        ASSERT_TRUE(run.start(arguments));
        EXPECT_EQ(run.wait_for_exit(30.0), 1);
        EXPECT_EQ(run.standard_error(),
            "AI Brivane needs a graphical display and found none (DISPLAY and WAYLAND_DISPLAY are unset): start it "
            "from a desktop session, or set DISPLAY, for example DISPLAY=:0.\n");
        EXPECT_EQ(run.standard_output(), "");
        EXPECT_TRUE(std::filesystem::is_empty(run.home())); // nothing was started
    }
}

// Whole starts of the program on the test display and audio server.
class StartUp : public ::testing::Test {
protected:
    static constexpr double WAIT_SECONDS = 60.0;

    void SetUp() override
    {
        if (const std::string missing = missing_test_environment(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        ASSERT_TRUE(m_display.is_open());
    }

    // Starts the program, waits for its window and closes it again.
    void start_and_close()
    {
        ASSERT_TRUE(m_run.start({}));
        ASSERT_TRUE(m_run.wait_for_window(m_display, WAIT_SECONDS)) << m_run.standard_error();
        EXPECT_EQ(m_run.close_and_wait(m_display, WAIT_SECONDS), 0) << m_run.standard_error();
    }

    Display m_display;
    ProgramRun m_run;
};

std::string lower_case(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST_F(StartUp, TheSoundLibrariesProbeOnlyIntoTheLog)
{
    m_run.set_environment(QStringLiteral("AI_BRIVANE_DEBUG"), QStringLiteral("1"));
    start_and_close();
    const std::string error = lower_case(m_run.standard_error());
    EXPECT_EQ(error.find("alsa"), std::string::npos) << m_run.standard_error();
    EXPECT_EQ(error.find("jack"), std::string::npos) << m_run.standard_error();
    // Asked for, the libraries' own lines are kept in the log as debug records.
    EXPECT_TRUE(contains_line(m_run.log_lines(), " DEBUG sound library: ALSA lib "));
}

TEST_F(StartUp, OnAWaylandDesktopTheLogSaysTheScreenComesThroughTheDesktopsShare)
{
    m_run.set_environment(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    start_and_close(); // the window came up on the X display: through "XWayland"
    const std::vector<std::string> log = m_run.log_lines();
    EXPECT_TRUE(contains_line(
        log, std::string("WARNING Wayland session; the window runs through XWayland: ") + WAYLAND_CAPTURE_NOTICE));
    EXPECT_FALSE(contains_line(log, " DEBUG ")); // debug records only on request
    const std::string error = lower_case(m_run.standard_error());
    EXPECT_EQ(error.find("alsa"), std::string::npos) << m_run.standard_error();
}

} // namespace
} // namespace brivane::e2e
