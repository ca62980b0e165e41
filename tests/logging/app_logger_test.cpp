#include "common/atomic_file.h"
#include "logging/app_logger.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

namespace fs = std::filesystem;

// The log file is settled by the first AppLogger of the process; every test here shares it, so
// each test looks for its own unique lines.
const fs::path& first_root()
{
    static QTemporaryDir dir;
    static const fs::path root = [] {
        fs::path path = dir.path().toStdString();
        const AppLogger first(path);
        EXPECT_EQ(first.file_error(), "");
        return path;
    }();
    return root;
}

fs::path log_file()
{
    return first_root() / "logs" / "ai_brivane.log";
}

std::vector<std::string> file_lines()
{
    std::string bytes;
    EXPECT_TRUE(read_whole_file(log_file(), bytes));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t pos = bytes.find('\n'); pos != std::string::npos; pos = bytes.find('\n', start)) {
        lines.push_back(bytes.substr(start, pos - start));
        start = pos + 1;
    }
    EXPECT_EQ(start, bytes.size()) << "the file ends inside a line";
    return lines;
}

// The line that contains `marker`, with the lines that follow it.
std::vector<std::string> lines_from(const std::string& marker, std::size_t count)
{
    const auto lines = file_lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(marker) != std::string::npos) {
            return { lines.begin() + static_cast<std::ptrdiff_t>(i),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), i + count)) };
        }
    }
    ADD_FAILURE() << "no line with " << marker;
    return {};
}

const QRegularExpression record_line(
    QStringLiteral("^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}),\\d{3} (INFO|WARNING|ERROR) (.*)$"));

TEST(AppLogger, FileAndDisplayLines)
{
    first_root();
    struct Received {
        std::string line;
        std::string level;
    };
    std::vector<Received> received;
    AppLogger logger(first_root(), [&](const std::string& line, const std::string& level) {
        received.push_back({ line, level });
    });
    EXPECT_TRUE(fs::exists(log_file()));

    struct Case {
        const char* level;
        const char* file_level;
    };
    const Case cases[] = { { "info", "INFO" }, { "warning", "WARNING" }, { "error", "ERROR" }, { "debug", "INFO" },
        { "ERROR", "INFO" }, { "", "INFO" } };
    for (const auto& c : cases) {
        const std::string message = std::string("format-check ") + c.level + " key sk-abcdefghijk 接続";
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        logger.write(message, c.level);
        const auto lines = lines_from(std::string("format-check ") + c.level + " ", 1);
        ASSERT_EQ(lines.size(), 1u);
        const auto match = record_line.match(QString::fromStdString(lines[0]));
        ASSERT_TRUE(match.hasMatch()) << lines[0];
        EXPECT_EQ(match.captured(2).toStdString(), c.file_level);
        EXPECT_EQ(match.captured(3).toStdString(), std::string("format-check ") + c.level + " key [REDACTED] 接続");
        // Local time, to the second.
        const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        EXPECT_GE(stamp, before.addSecs(-1));
        EXPECT_LE(stamp, QDateTime::currentDateTime().addSecs(1));

        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().level, c.level);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{2}:\\d{2}:\\d{2}  format-check "))
                        .match(QString::fromStdString(received.back().line))
                        .hasMatch())
            << received.back().line;
        EXPECT_TRUE(received.back().line.ends_with(" key [REDACTED] 接続"));
    }

    logger.write(42);
    EXPECT_TRUE(received.back().line.ends_with("  42"));
}

TEST(AppLogger, LineBreaksContinueWithoutPrefix)
{
    AppLogger logger(first_root());
    logger.write("multi-line first\nsecond line\n\nfourth", "warning");
    const auto lines = lines_from("multi-line first", 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with(" WARNING multi-line first"));
    EXPECT_EQ(lines[1], "second line");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "fourth");
}

TEST(AppLogger, SecondRootWritesIntoTheFirstFile)
{
    first_root();
    QTemporaryDir other;
    const fs::path other_root = other.path().toStdString();
    AppLogger second(other_root / "gemini");
    EXPECT_EQ(second.file_error(), "");
    second.write("from-the-second-root");

    EXPECT_EQ(AppLogger::log_file_path(), log_file());
    EXPECT_EQ(lines_from("from-the-second-root", 1).size(), 1u);
    EXPECT_TRUE(fs::is_directory(other_root / "gemini" / "logs"));
    EXPECT_TRUE(fs::is_empty(other_root / "gemini" / "logs"));
}

TEST(AppLogger, ConcurrentWritersProduceWholeLines)
{
    constexpr int threads = 8;
    constexpr int records_per_thread = 150;
    std::atomic<int> callbacks { 0 };
    AppLogger logger(first_root(), [&](const std::string&, const std::string&) { ++callbacks; });

    std::vector<std::thread> writers;
    writers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&logger, t] {
            for (int i = 0; i < records_per_thread; ++i) {
                // Lengths differ so that interleaved writes would show as broken lines.
                const std::string padding(
                    static_cast<std::size_t>((t * 37 + i * 11) % 700), static_cast<char>('a' + t));
                logger.write("concurrent t" + std::to_string(t) + " i" + std::to_string(i) + " " + padding + " end",
                    i % 2 == 0 ? "info" : "error");
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(callbacks.load(), threads * records_per_thread);

    const QRegularExpression whole(QStringLiteral("^concurrent t(\\d) i(\\d+) ([a-h]*) end$"));
    std::vector<int> seen(std::size_t { threads } * records_per_thread, 0);
    for (const auto& line : file_lines()) {
        if (line.find("concurrent t") == std::string::npos) {
            continue;
        }
        const auto record = record_line.match(QString::fromStdString(line));
        ASSERT_TRUE(record.hasMatch()) << line.substr(0, 120);
        const auto body = whole.match(record.captured(3));
        ASSERT_TRUE(body.hasMatch()) << line.substr(0, 120);
        const int t = body.captured(1).toInt();
        const int i = body.captured(2).toInt();
        EXPECT_EQ(body.captured(3).size(), (t * 37 + i * 11) % 700);
        ++seen.at(static_cast<std::size_t>(t) * records_per_thread + static_cast<std::size_t>(i));
    }
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k], 1) << "record " << k;
    }
}

} // namespace
} // namespace brivane
