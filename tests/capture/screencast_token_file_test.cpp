// The screen-cast portal's restore token kept in the stack's folder: written for the user alone,
// read back, and anything else than a token read as none.

#include "capture/screencast_token_file.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace brivane {
namespace {

// Checks the restore-token file end to end. A saved token loads back and is left with no group or
// other permission bits. A refused save keeps the earlier token, and drop removes the file. A
// second test writes raw bytes under the file's path and checks what load accepts: a plain token,
// with a trailing line end trimmed. Blanks, control bytes, non-ASCII bytes, a long run of 257
// bytes or a folder all read as an empty string.
TEST(ScreenCastTokenFile, KeepsATokenForTheUserAloneAndReplacesOrDropsIt)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const ScreenCastTokenFile file(std::filesystem::path(folder.path().toStdString()) / "gemini");
    // Nothing has been saved yet, so load finds no file and yields an empty string.
    EXPECT_EQ(file.load(), "");

    std::string error;
    ASSERT_TRUE(file.save("6f1c7a52-0b55-4a53-9b43-1d1f7b0e6c2d", error)) << error;
    EXPECT_EQ(file.load(), "6f1c7a52-0b55-4a53-9b43-1d1f7b0e6c2d");
    const auto permissions = std::filesystem::status(file.path()).permissions();
    EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
        std::filesystem::perms::none);

    ASSERT_TRUE(file.save("b2", error)) << error;
    EXPECT_EQ(file.load(), "b2");
    // A token containing a blank is refused, and the refusal leaves the stored "b2" in place.
    EXPECT_FALSE(file.save("two words", error));
    EXPECT_EQ(file.load(), "b2");

    ASSERT_TRUE(file.drop(error)) << error;
    EXPECT_FALSE(std::filesystem::exists(file.path()));
    EXPECT_TRUE(file.drop(error)) << "a missing file is already dropped";
}

TEST(ScreenCastTokenFile, ReadsAnythingElseThanATokenAsNone)
{
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        { "a token and a line end", "abc-123\r\n", "abc-123" },
        { "empty", "", "" },
        { "blanks inside", "abc 123", "" },
        { "a control byte",
            std::string("abc\0"
                        "123",
                7),
            "" },
        { "not ASCII", "\xe3\x83\x88\xe3\x83\xbc\xe3\x82\xaf\xe3\x83\xb3", "" },
        { "too long", std::string(257, 'a'), "" },
        { "far too long", std::string(4096, 'a'), "" },
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const ScreenCastTokenFile file(folder.path().toStdString());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Writing through an ofstream skips save's checks, so load alone decides here what counts
        // as a token.
        std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << row.bytes;
        EXPECT_EQ(file.load(), row.expected);
    }
    std::filesystem::remove(file.path());
    // A folder under the file's name must also read as none rather than fail.
    std::filesystem::create_directory(file.path());
    EXPECT_EQ(file.load(), "") << "a folder under the name";
}

} // namespace
} // namespace brivane
