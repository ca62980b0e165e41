#include "logging/app_logger.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace brivane {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777U;
}

// Its own process: the file of this test's first logger is the process's log file.
TEST(AppLoggerFiles, TheLogIsPrivateAndRotatesBySize)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const fs::path folder = root / "logs";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    // A rotated file left by an earlier version, readable by everybody.
    std::FILE* old = std::fopen((folder / "ai_brivane.1.log").c_str(), "w");
    ASSERT_NE(old, nullptr);
    std::fclose(old);
    ::chmod((folder / "ai_brivane.1.log").c_str(), 0644);

    AppLogger logger(root);
    ASSERT_EQ(logger.file_error(), "");
    logger.write("first line");
    EXPECT_EQ(mode_of(folder), 0700U);
    EXPECT_EQ(mode_of(folder / "ai_brivane.log"), 0600U);
    EXPECT_EQ(mode_of(folder / "ai_brivane.1.log"), 0600U);

    const std::string block(64 * 1024, 'x');
    const std::size_t blocks = AppLogger::LOG_FILE_MAX_BYTES / block.size() * (AppLogger::LOG_FILE_BACKUPS + 2);
    for (std::size_t i = 0; i < blocks; ++i) {
        logger.write(block);
    }
    EXPECT_LE(fs::file_size(folder / "ai_brivane.log"), AppLogger::LOG_FILE_MAX_BYTES);
    for (std::size_t index = 1; index <= AppLogger::LOG_FILE_BACKUPS; ++index) {
        const fs::path rotated = folder / ("ai_brivane." + std::to_string(index) + ".log");
        ASSERT_TRUE(fs::exists(rotated)) << rotated;
        EXPECT_LE(fs::file_size(rotated), AppLogger::LOG_FILE_MAX_BYTES);
        EXPECT_EQ(mode_of(rotated), 0600U) << rotated;
    }
    EXPECT_FALSE(fs::exists(folder / ("ai_brivane." + std::to_string(AppLogger::LOG_FILE_BACKUPS + 1) + ".log")));
    EXPECT_EQ(mode_of(folder / "ai_brivane.log"), 0600U);
}

} // namespace
} // namespace brivane
