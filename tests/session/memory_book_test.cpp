#include "session/memory_book.h"

#include "common/text.h"
#include "logging/app_logger.h"

#include "support/scoped_environment.h"
#include "support/time_zone_guard.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

namespace fs = std::filesystem;

// 2026-11-30 20:00 UTC: already 2026-12-01 in Japan.
constexpr double LATE_NOVEMBER_UTC = 1796068800.0;

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void write(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> texts_of(const MemoryBook& book)
{
    std::vector<std::string> texts;
    for (const MemoryEntry& entry : book.entries()) {
        texts.push_back(entry.text);
    }
    return texts;
}

MemoryEntry entry(std::string text, MemorySource source = MemorySource::model, std::string game = {})
{
    return { .id = {}, .date = "2026-11-02", .game = std::move(game), .text = std::move(text), .source = source };
}

// The process's one log file opens at the first log line, in the home of that moment: one home for
// the whole executable, so that every test can read the lines it caused.
const QByteArray& log_home()
{
    static const QTemporaryDir home;
    static const QByteArray path = home.path().toUtf8();
    return path;
}

class MemoryBookTest : public ::testing::Test {
protected:
    fs::path folder() const { return m_dir.path().toStdString(); }
    fs::path file() const { return folder() / "memories.json"; }
    fs::path bad_file() const { return folder() / "memories.json.bad"; }
    [[nodiscard]] MemoryBook open() const
    {
        return MemoryBook(file(), [] { return LATE_NOVEMBER_UTC; });
    }

private:
    QTemporaryDir m_dir;
    test::ScopedEnvironment m_home { "AI_BRIVANE_HOME", log_home().constData() };
    test::TimeZoneGuard m_zone { "JST-9" };
};

TEST_F(MemoryBookTest, EntriesAndTheSwitchSurviveAReloadInThePrivateFile)
{
    {
        MemoryBook book = open();
        EXPECT_TRUE(book.enabled());
        EXPECT_TRUE(book.entries().empty());
        ASSERT_TRUE(book.add(entry("ボス戦で盾を使うのが好き。", MemorySource::model, "Elden Ring")));
        MemoryEntry by_player { .text = "名前はケン", .source = MemorySource::player };
        ASSERT_TRUE(book.add(by_player));
        ASSERT_TRUE(book.set_enabled(false));
        EXPECT_EQ(book.notice(), "");
    }
    struct stat info { };
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777U, 0600U);

    MemoryBook book = open();
    EXPECT_FALSE(book.enabled());
    const std::vector<MemoryEntry> entries = book.entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].date, "2026-11-02");
    EXPECT_EQ(entries[0].game, "Elden Ring");
    EXPECT_EQ(entries[0].source, MemorySource::model);
    // Without a date of its own, an entry gets the local date.
    EXPECT_EQ(entries[1].date, "2026-12-01");
    EXPECT_EQ(entries[1].text, "名前はケン");
    EXPECT_EQ(entries[1].source, MemorySource::player);
    EXPECT_FALSE(entries[0].id.empty());
    EXPECT_NE(entries[0].id, entries[1].id);

    const std::string bytes = read(file());
    EXPECT_EQ(
        bytes.rfind("{\n  \"version\": 1,\n  \"enabled\": false,\n  \"entries\": [\n    {\n      \"id\": ", 0), 0U)
        << bytes;
    EXPECT_NE(bytes.find("\"source\": \"player\""), std::string::npos);
    EXPECT_NE(bytes.find("名前はケン"), std::string::npos); // not escaped

    // Switched off, nothing reaches the instructions; switched on again, the notes come back.
    EXPECT_EQ(book.notes_for_instructions(10000), "");
    ASSERT_TRUE(book.set_enabled(true));
    EXPECT_NE(MemoryBook(file()).notes_for_instructions(10000), "");
}

TEST_F(MemoryBookTest, TextsAreCleanedAndCutOnCodePoints)
{
    const std::string long_japanese = [] {
        std::string text;
        for (int i = 0; i < 400; ++i) {
            text += "あ";
        }
        return text;
    }();
    const struct {
        std::string given;
        bool accepted;
        std::string kept;
    } cases[] = {
        { "  名前は\nケン　です\t ", true, "名前は ケン です" },
        { long_japanese, true, long_japanese.substr(0, 3 * MemoryBook::MAX_ENTRY_CHARS) },
        { std::string(299, 'a') + " あい", true, std::string(299, 'a') },
        { " \n　", false, "" },
        { "", false, "" },
    };
    MemoryBook book = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_EQ(book.add(entry(c.given)), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(book.entries().back().text, c.kept);
            EXPECT_TRUE(is_valid_utf8(book.entries().back().text));
        }
    }
    EXPECT_EQ(book.entries().size(), 3U);

    const std::string id = book.entries().front().id;
    EXPECT_FALSE(book.edit(id, "  "));
    EXPECT_FALSE(book.edit("no such id", "text"));
    ASSERT_TRUE(book.edit(id, "ネタバレ\nなし"));
    EXPECT_EQ(book.entries().front().text, "ネタバレ なし");
    // The player's words now.
    EXPECT_EQ(book.entries().front().source, MemorySource::player);
}

TEST_F(MemoryBookTest, TheOldestModelEntriesGoFirstWhenTheBookIsFull)
{
    const std::size_t long_text = MemoryBook::MAX_ENTRY_CHARS;
    const struct {
        const char* name;
        std::string sources; // in the order added: M model, P player
        std::size_t text_chars;
        std::vector<std::size_t> dropped; // indexes in the order added
    } cases[] = {
        { "too many, all the model's", std::string(51, 'M'), 10, { 0 } },
        { "too many, the player's first", std::string(10, 'P') + std::string(41, 'M'), 10, { 10 } },
        { "too many, all the player's", std::string(51, 'P'), 10, { 0 } },
        { "too long, mixed", "PMPMPMPMPMPMPMPMPMPMPMPMPMP", long_text, { 1 } },
        { "too long, the new one is the only model entry", std::string(26, 'P') + "M", long_text, { 26 } },
        { "within both bounds", std::string(26, 'M'), long_text, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        MemoryBook book = open();
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            std::string text = std::to_string(i) + "-";
            text += std::string(c.text_chars - text.size(), 'x');
            ASSERT_TRUE(book.add(entry(text, c.sources[i] == 'P' ? MemorySource::player : MemorySource::model)));
            if (std::find(c.dropped.begin(), c.dropped.end(), i) == c.dropped.end()) {
                expected.push_back(text);
            }
        }
        EXPECT_EQ(texts_of(book), expected);
        EXPECT_EQ(texts_of(open()), expected);
    }
}

TEST_F(MemoryBookTest, NotesAreTheNewestWholeLinesWithinTheBudget)
{
    MemoryBook book = open();
    EXPECT_EQ(book.notes_for_instructions(1000), "");
    ASSERT_TRUE(book.add({ .date = "2026-11-30", .game = "Elden Ring", .text = "盾が好き" }));
    ASSERT_TRUE(book.add({ .date = "2026-12-01", .text = "名前はケン", .source = MemorySource::player }));
    const std::string newest = "- 2026-12-01: 名前はケン";
    const std::string older = "- 2026-11-30（Elden Ring）: 盾が好き";
    const std::size_t newest_chars = code_point_count(newest);
    const std::size_t both_chars = newest_chars + 1 + code_point_count(older);
    const struct {
        std::size_t max_chars;
        std::string notes;
    } cases[] = {
        { 1000, newest + "\n" + older },
        { both_chars, newest + "\n" + older },
        { both_chars - 1, newest },
        { newest_chars, newest },
        { newest_chars - 1, "" },
        { 0, "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(book.notes_for_instructions(c.max_chars), c.notes) << c.max_chars;
    }
}

TEST_F(MemoryBookTest, AnUnusableFileIsPutAsideAndTheBookStartsEmpty)
{
    const std::string cases[] = {
        "not json at all",
        "[]",
        "{\"version\":1,\"enabled\":\"yes\",\"entries\":[]}",
        "{\"version\":1,\"enabled\":true,\"entries\":{}}",
        "{\"version\":2,\"enabled\":true,\"entries\":[]}",
        "{\"entries\":[{\"text\":\"\xff\"}]}",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        write(bad_file(), "an older copy");
        write(file(), bytes);
        MemoryBook book = open();
        EXPECT_TRUE(book.entries().empty());
        EXPECT_TRUE(book.enabled());
        EXPECT_NE(book.notice().find("memories.json.bad"), std::string::npos) << book.notice();
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(read(bad_file()), bytes);

        // The next change starts a new file and leaves the kept one alone.
        ASSERT_TRUE(book.add(entry("新しい思い出")));
        EXPECT_EQ(read(bad_file()), bytes);
        EXPECT_EQ(texts_of(open()), std::vector<std::string> { "新しい思い出" });
        fs::remove(file());
    }
    const std::string log = read(AppLogger::log_file_path());
    EXPECT_NE(log.find("memories.json could not be read because it is not valid JSON"), std::string::npos) << log;
}

TEST_F(MemoryBookTest, BadEntriesAreDroppedOneByOneAndTheFileIsKeptAside)
{
    const std::string bytes = R"({"version": 1, "enabled": false, "entries": [
        {"id": "a", "date": "2026-11-01", "game": "", "text": "秘密の好物はカレー", "source": "model"},
        {"id": "b", "date": "2026-11-02", "game": "", "text": "壊れた出どころ", "source": "viewer"},
        {"id": "c", "date": "11/03", "game": "", "text": "壊れた日付", "source": "model"},
        {"id": "d", "date": "2026-11-04", "game": 7, "text": "壊れたゲーム名", "source": "player"},
        {"id": "a", "date": "2026-11-05", "text": "同じ番号", "source": "player"},
        "not an entry"
    ]})";
    write(file(), bytes);
    MemoryBook book = open();
    EXPECT_FALSE(book.enabled());
    EXPECT_EQ(texts_of(book), (std::vector<std::string> { "秘密の好物はカレー", "同じ番号" }));
    EXPECT_NE(book.entries()[0].id, book.entries()[1].id);
    EXPECT_NE(book.notice().find("4件"), std::string::npos) << book.notice();
    EXPECT_EQ(read(bad_file()), bytes);
    EXPECT_EQ(read(file()), bytes); // until the next change

    // The log says what happened without the entries' words.
    const std::string log = read(AppLogger::log_file_path());
    EXPECT_NE(log.find("4 entries of memories.json could not be read"), std::string::npos) << log;
    EXPECT_EQ(log.find("カレー"), std::string::npos);
}

TEST_F(MemoryBookTest, AFailedWriteLeavesTheBookAsItWasAndSaysSo)
{
    MemoryBook book = open();
    ASSERT_TRUE(book.add(entry("最初の思い出")));
    const std::string before = read(file());
    const std::string id = book.entries().front().id;

    // A folder where the temporary file must go: every write fails (the tests may run as root,
    // for whom a read-only folder is no obstacle).
    fs::create_directories(folder() / "memories.json.tmp" / "inside");
    EXPECT_FALSE(book.add(entry("秘密の二つ目")));
    EXPECT_FALSE(book.edit(id, "変えた"));
    EXPECT_FALSE(book.remove(id));
    EXPECT_FALSE(book.clear());
    EXPECT_FALSE(book.set_enabled(false));
    EXPECT_EQ(texts_of(book), std::vector<std::string> { "最初の思い出" });
    EXPECT_TRUE(book.enabled());
    EXPECT_EQ(read(file()), before);
    EXPECT_NE(book.notice().find("保存できませんでした"), std::string::npos) << book.notice();
    EXPECT_EQ(read(AppLogger::log_file_path()).find("秘密"), std::string::npos);

    fs::remove_all(folder() / "memories.json.tmp");
    EXPECT_TRUE(book.remove(id));
    EXPECT_EQ(book.notice(), "");
    EXPECT_TRUE(open().entries().empty());
}

TEST_F(MemoryBookTest, ChangesFromTwoThreadsAreAllKeptAndEachIsAnnounced)
{
    MemoryBook book = open();
    std::atomic<int> announced = 0;
    book.set_on_changed([&announced] { ++announced; });
    const auto add_many = [&book](const char* prefix) {
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(book.add(entry(prefix + std::to_string(i))));
        }
    };
    std::thread session(add_many, "session ");
    add_many("page ");
    session.join();
    EXPECT_EQ(announced.load(), 40);
    std::set<std::string> ids;
    for (const MemoryEntry& e : open().entries()) {
        ids.insert(e.id);
    }
    EXPECT_EQ(ids.size(), 40U);

    book.set_on_changed({});
    ASSERT_TRUE(book.clear());
    EXPECT_EQ(announced.load(), 40);
}

} // namespace
} // namespace brivane
