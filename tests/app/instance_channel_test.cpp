#include "app/instance_channel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace brivane {
namespace {

namespace fs = std::filesystem;

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "instance_channel_test";
    static char* argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until the future is ready (the client waits on its own thread).
template <class T> T serve_until_ready(std::future<T>& future)
{
    QElapsedTimer timer;
    timer.start();
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && timer.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "no answer in 30 s";
    return future.get();
}

class InstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }
    fs::path root() const { return m_dir.path().toStdString(); }
    QTemporaryDir m_dir;
};

TEST_F(InstanceChannelTest, ASecondCopyFindsTheFirstAndHandsItsRequestOver)
{
    InstanceChannel first(root());
    ASSERT_EQ(first.claim(), InstanceChannel::Claim::first);
    InstanceChannel second(root());
    EXPECT_EQ(second.claim(), InstanceChannel::Claim::running_elsewhere);

    QStringList received;
    QString error;
    ASSERT_TRUE(first.listen(
        [&](const QString& request) {
            received << request;
            return request == QLatin1String("start gpt") ? QStringLiteral("ok") : QStringLiteral("error: unknown");
        },
        &error))
        << error.toStdString();

    struct Result {
        bool sent = false;
        QString answer;
    };
    auto ask = [this](QString request) {
        return std::async(std::launch::async, [this, request] {
            Result result;
            result.sent = InstanceChannel::send_request(root(), request, result.answer);
            return result;
        });
    };
    auto started = ask(QStringLiteral("start gpt"));
    const Result ok = serve_until_ready(started);
    EXPECT_TRUE(ok.sent);
    EXPECT_EQ(ok.answer, QStringLiteral("ok"));
    auto unknown = ask(QStringLiteral("  sing\r"));
    const Result refused = serve_until_ready(unknown);
    EXPECT_TRUE(refused.sent);
    EXPECT_EQ(refused.answer, QStringLiteral("error: unknown"));
    EXPECT_EQ(received, (QStringList { QStringLiteral("start gpt"), QStringLiteral("sing") }));

    // A request beyond the bound never reaches the handler.
    auto too_long = ask(QString(1000, QLatin1Char('x')));
    const Result long_answer = serve_until_ready(too_long);
    EXPECT_TRUE(long_answer.answer.startsWith(QStringLiteral("error:"))) << long_answer.answer.toStdString();
    EXPECT_EQ(received.size(), 2);
}

TEST_F(InstanceChannelTest, WithoutARunningCopyARequestFailsAtOnce)
{
    QString answer;
    EXPECT_FALSE(InstanceChannel::send_request(root(), QStringLiteral("stop"), answer));
    EXPECT_FALSE(answer.isEmpty());
}

TEST_F(InstanceChannelTest, TheLockOfACopyThatDiedIsTakenOver)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceChannel crashed(root());
        const bool took = crashed.claim() == InstanceChannel::Claim::first;
        ::_exit(took ? 0 : 3); // no destructor runs: the lock file stays behind
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(root() / "ai_brivane.lock"));

    InstanceChannel next(root());
    EXPECT_EQ(next.claim(), InstanceChannel::Claim::first);
}

TEST_F(InstanceChannelTest, TheNameDependsOnTheFolder)
{
    QTemporaryDir other;
    EXPECT_EQ(InstanceChannel::server_name(root()), InstanceChannel::server_name(root() / "."));
    EXPECT_NE(InstanceChannel::server_name(root()), InstanceChannel::server_name(other.path().toStdString()));
}

} // namespace
} // namespace brivane
