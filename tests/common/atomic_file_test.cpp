#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brivane {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/brivane-atomic.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    static std::string read(const fs::path& path)
    {
        std::string bytes;
        EXPECT_TRUE(read_whole_file(path, bytes)) << path;
        return bytes;
    }

    static void write(const fs::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static unsigned mode_of(const fs::path& path)
    {
        struct stat info { };
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777U;
    }

    fs::path m_root;
};

// A link planted where the temporary file goes must neither receive the secret nor lend it the
// permissions of the file it points at.
TEST_F(AtomicFileTest, APlantedLinkInTheTemporaryPlaceIsNeverWrittenThrough)
{
    const fs::path outside = m_root / "outside.txt";
    write(outside, "untouched");
    ::chmod(outside.c_str(), 0644);
    const fs::path target = m_root / ".env";
    fs::create_symlink(outside, m_root / ".env.tmp");

    write_file_atomically(target, m_root / ".env.tmp", "OPENAI_API_KEY=sk-secret\n", FileAccess::OwnerOnly);

    EXPECT_EQ(read(outside), "untouched");
    EXPECT_EQ(mode_of(outside), 0644U);
    EXPECT_EQ(read(target), "OPENAI_API_KEY=sk-secret\n");
    EXPECT_EQ(mode_of(target), 0600U);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_root / ".env.tmp")));
}

TEST_F(AtomicFileTest, ALeftoverTemporaryFileIsReplacedWithTheRightMode)
{
    const fs::path target = m_root / "budget_usage.json";
    write(m_root / "budget_usage.json.tmp", "old and much longer leftover bytes");
    ::chmod((m_root / "budget_usage.json.tmp").c_str(), 0666);

    write_file_atomically(target, m_root / "budget_usage.json.tmp", "{}", FileAccess::OwnerOnly);
    EXPECT_EQ(read(target), "{}");
    EXPECT_EQ(mode_of(target), 0600U);

    // A folder in the temporary place cannot be removed as a name: the write fails, the target stays.
    fs::create_directory(m_root / "budget_usage.json.tmp");
    EXPECT_THROW(write_file_atomically(target, m_root / "budget_usage.json.tmp", "[]"), FileError);
    EXPECT_EQ(read(target), "{}");
}

} // namespace
} // namespace brivane
