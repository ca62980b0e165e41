#include "common/atomic_file.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

namespace brivane {
namespace {

namespace fs = std::filesystem;

// The program with a private application folder and no keys from the caller's environment.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_environment.insert(QStringLiteral("AI_BRIVANE_HOME"), m_home.path());
        m_environment.remove(QStringLiteral("OPENAI_API_KEY"));
        m_environment.remove(QStringLiteral("GEMINI_API_KEY"));
        // In sanitizer builds, one-time allocations of system libraries must not turn the exit
        // status into a leak report.
        if (!m_environment.contains(QStringLiteral("LSAN_OPTIONS"))) {
            m_environment.insert(QStringLiteral("LSAN_OPTIONS"),
                QStringLiteral("suppressions=" BRIVANE_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0"));
        }
        m_process.setProcessEnvironment(m_environment);
        m_process.setProgram(QStringLiteral(AI_BRIVANE_EXECUTABLE));
    }

    void TearDown() override
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QTemporaryDir m_home;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    QProcess m_process;
};

TEST_F(StartupTest, InformationOptionsWorkWithoutADisplay)
{
    m_environment.remove(QStringLiteral("DISPLAY"));
    m_environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_process.setProcessEnvironment(m_environment);

    m_process.setArguments({ QStringLiteral("--version") });
    m_process.start();
    ASSERT_TRUE(m_process.waitForFinished(30000));
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_process.exitCode(), 0);
    EXPECT_EQ(m_process.readAllStandardOutput().trimmed().toStdString(),
        std::string("AI Brivane ") + AI_BRIVANE_EXPECTED_VERSION);

    m_process.setArguments({ QStringLiteral("--help") });
    m_process.start();
    ASSERT_TRUE(m_process.waitForFinished(30000));
    EXPECT_EQ(m_process.exitCode(), 0);
    EXPECT_TRUE(m_process.readAllStandardOutput().contains("--version"));

    // Nothing is created in the application folder by either.
    EXPECT_TRUE(fs::is_empty(m_home.path().toStdString()));
}

TEST_F(StartupTest, StartsWithADamagedConfigAndNoKeyThenEndsWithTheEventLoop)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "DISPLAY is not set; run under scripts/test-env.sh (Xvfb)";
    }
    m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_process.setProcessEnvironment(m_environment);
    const fs::path config = fs::path(m_home.path().toStdString()) / "config.json";
    const std::string damaged = "{\"ai\": {\"speech_level\": 80}, \xFF\xFE trailing";
    std::ofstream(config, std::ios::binary) << damaged;

    m_process.start();
    ASSERT_TRUE(m_process.waitForStarted(10000));
    // Still running after a moment: start-up got through the damaged file and the missing keys.
    EXPECT_FALSE(m_process.waitForFinished(3000)) << m_process.readAllStandardError().toStdString();
    ASSERT_EQ(m_process.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
    ASSERT_TRUE(m_process.waitForFinished(15000));
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_process.exitCode(), 0) << m_process.readAllStandardError().toStdString();

    std::string bytes;
    ASSERT_TRUE(read_whole_file(config, bytes));
    EXPECT_EQ(bytes, damaged); // loading never rewrites the file
}

} // namespace
} // namespace brivane
