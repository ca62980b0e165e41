#include "common/atomic_file.h"
#include "logging/app_logger.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace brivane {
namespace {

namespace fs = std::filesystem;

// Its own process: the first AppLogger here cannot make its "logs" folder.
TEST(AppLoggerWithoutFile, LinesStillReachTheWindowAndALaterLoggerMayOpenTheFile)
{
    QTemporaryDir dir;
    const fs::path blocked = fs::path(dir.path().toStdString()) / "blocked";
    fs::create_directories(blocked);
    std::ofstream(blocked / "logs") << "a file where the folder should be";

    std::vector<std::string> lines;
    AppLogger first(blocked, [&](const std::string& line, const std::string&) { lines.push_back(line); });
    EXPECT_NE(first.file_error(), "");
    EXPECT_EQ(AppLogger::log_file_path(), fs::path());
    first.write("kept for the window", "error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("  kept for the window"));

    const fs::path writable = fs::path(dir.path().toStdString()) / "writable";
    AppLogger second(writable);
    EXPECT_EQ(second.file_error(), "");
    first.write("written once a file exists");
    std::string bytes;
    ASSERT_TRUE(read_whole_file(writable / "logs" / "ai_brivane.log", bytes));
    EXPECT_NE(bytes.find(" INFO written once a file exists\n"), std::string::npos);
    EXPECT_EQ(bytes.find("kept for the window"), std::string::npos);
}

} // namespace
} // namespace brivane
