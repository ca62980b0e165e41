// What a settings read does with whatever is found under a settings file's name: only a regular
// file under 1 MB is read; anything else gives the defaults with a notice and is kept.
#include "common/settings_files.h"

#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace brivane {
namespace {

namespace fs = std::filesystem;

struct Row {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* notice; // part of the notice
    bool moved_aside;
};

void write(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SettingsFiles, OnlyARegularFileUnderOneMegabyteIsReadAndAnythingElseIsKeptAside)
{
    const std::string huge = "{\"a\": \"" + std::string(SETTINGS_FILE_LIMIT_BYTES, 'x') + "\"}";
    const std::vector<Row> rows {
        { "FIFO nobody writes to", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
            "not a regular file", true },
        { "folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file", true },
        { "link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file",
            true },
        { "file of 1 MB and more", [&](const fs::path& p) { write(p, huge); }, "1 MB or larger", true },
        { "damaged JSON", [](const fs::path& p) { write(p, "{\"a\": "); }, "not valid JSON", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const QTemporaryDir dir;
        const fs::path path = fs::path(dir.path().toStdString()) / "config.json";
        row.make(path);
        const SettingsFileContent content = read_settings_file(path);
        EXPECT_TRUE(content.value.is_null());
        EXPECT_NE(content.notice.find(row.notice), std::string::npos) << content.notice;
        EXPECT_NE(content.notice.find("the default settings are used"), std::string::npos) << content.notice;
        EXPECT_NE(content.notice.find("config.json.bad"), std::string::npos) << content.notice;
        // Moved aside unread, or copied while the file stays: nothing the user had is lost.
        EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(path) += ".bad")));
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), !row.moved_aside);
    }
}

TEST(SettingsFiles, AFileJustUnderTheLimitIsReadAndTheLedgersFallbackIsNamed)
{
    const QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / "budget_usage.json";
    const std::string text = "{\"a\": \"" + std::string(SETTINGS_FILE_LIMIT_BYTES - 10, 'x') + "\"}";
    ASSERT_EQ(text.size(), SETTINGS_FILE_LIMIT_BYTES - 1);
    write(path, text);
    EXPECT_TRUE(read_settings_file(path).value.is_object());

    write(path, "[1, 2]");
    const SettingsFileContent damaged = read_settings_file(path, "spending is counted from $0");
    EXPECT_NE(damaged.notice.find("spending is counted from $0"), std::string::npos) << damaged.notice;
    // Read again before the next save: the copy is already there and stays as it is.
    EXPECT_NE(read_settings_file(path, "x").notice.find("kept as budget_usage.json.bad"), std::string::npos);
}

TEST(SettingsFiles, ASocketUnderTheNameIsNotRead)
{
    const QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / "overlay.json";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string bytes;
    EXPECT_EQ(read_regular_file(path, SETTINGS_FILE_LIMIT_BYTES, bytes), ReadProblem::not_regular);
    ::close(fd);
}

} // namespace
} // namespace brivane
