#include "app/instance_channel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <array>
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

// Another program took the socket's name and answers "ok" to everything: the request is not sent
// to it, and the client says why.
TEST_F(InstanceChannelTest, AProgramThatIsNotTheRunningCopyGetsNoRequest)
{
    const test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", m_dir.path().toUtf8().constData());
    InstanceChannel running(root());
    ASSERT_EQ(running.claim(), InstanceChannel::Claim::first);
    const std::string name = InstanceChannel::server_name(root()).toStdString();
    ASSERT_EQ(name.rfind(m_dir.path().toStdString() + "/", 0), 0U) << name;

    std::array<int, 2> ready {};
    ASSERT_EQ(::pipe(ready.data()), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        // The squatter: listens under the name and answers "ok"; its exit status says whether a
        // request reached it (1) or not (0).
        ::alarm(60); // never outlives a test that went wrong
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 1) != 0) {
            ::_exit(3);
        }
        const char byte = 1;
        (void)::write(ready[1], &byte, 1);
        const int client = ::accept(server, nullptr, nullptr);
        char request[64] = {};
        const ssize_t got = ::read(client, request, sizeof request);
        (void)::send(client, "ok\n", 3, MSG_NOSIGNAL); // the client may have gone already
        ::_exit(got > 0 ? 1 : 0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    QString answer;
    EXPECT_FALSE(InstanceChannel::send_request(root(), QStringLiteral("stop"), answer));
    EXPECT_TRUE(answer.contains(QStringLiteral("is not the running copy"))) << answer.toStdString();
    int status = 0;
    ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the squatter received the request";
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(InstanceChannelTest, TheSocketIsInTheUsersRuntimeFolderWhereThereIsOne)
{
    {
        const test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", m_dir.path().toUtf8().constData());
        const QString name = InstanceChannel::server_name(root());
        EXPECT_TRUE(name.startsWith(m_dir.path() + QLatin1Char('/'))) << name.toStdString();

        // And a copy listening there is found.
        InstanceChannel first(root());
        ASSERT_EQ(first.claim(), InstanceChannel::Claim::first);
        ASSERT_TRUE(first.listen([](const QString&) { return QStringLiteral("ok"); }));
        EXPECT_TRUE(fs::exists(fs::symlink_status(name.toStdString())));
    }
    const test::ScopedEnvironment missing("XDG_RUNTIME_DIR", (m_dir.path() + QStringLiteral("/gone")).toUtf8().constData());
    EXPECT_FALSE(InstanceChannel::server_name(root()).contains(QLatin1Char('/')));
}

TEST_F(InstanceChannelTest, TheNameDependsOnTheFolder)
{
    QTemporaryDir other;
    EXPECT_EQ(InstanceChannel::server_name(root()), InstanceChannel::server_name(root() / "."));
    EXPECT_NE(InstanceChannel::server_name(root()), InstanceChannel::server_name(other.path().toStdString()));
}

} // namespace
} // namespace brivane
