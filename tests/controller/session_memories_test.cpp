#include "controller/session_memories.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brivane {
namespace {

using namespace std::chrono_literals;

TEST(SessionSummaryParsing, TakesTheGameLineAndKeepsTheRestAsOneText)
{
    struct Case {
        const char* answer;
        std::optional<SummaryEntry> expected;
    };
    const std::vector<Case> cases {
        { "ゲーム: Elden Ring\nプレイヤーはマレニアで苦戦中。\n名前はケン。",
            SummaryEntry { "Elden Ring", "プレイヤーはマレニアで苦戦中。 名前はケン。" } },
        { "ゲーム：ゼルダ\n\n  祠を3つ攻略した。  ", SummaryEntry { "ゼルダ", "祠を3つ攻略した。" } },
        { "ゲーム: 不明\n辛口のツッコミが好き。", SummaryEntry { "", "辛口のツッコミが好き。" } },
        { "ネタバレは嫌い。", SummaryEntry { "", "ネタバレは嫌い。" } },
        { "なし", std::nullopt },
        { "ゲーム: Elden Ring\nなし", std::nullopt },
        { "ゲーム: Elden Ring", std::nullopt },
        { "  \n ", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const std::optional<SummaryEntry> parsed = parse_summary(c.answer);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->game, c.expected->game);
            EXPECT_EQ(parsed->text, c.expected->text);
        }
    }
}

class SessionMemoriesTest : public ::testing::Test {
protected:
    EndingSession long_session() const
    {
        EndingSession session;
        session.lasted = 90s;
        session.memo = "「12:00 [conversation] User: 氷の神殿のボスが倒せない」";
        session.transcript = { "User: 氷の神殿のボスが倒せない", "AI: 盾を使ってみよう" };
        return session;
    }

    QTemporaryDir m_dir;
    MemoryBook m_book { std::filesystem::path(m_dir.path().toStdString()) / MEMORY_BOOK_FILE };
    std::vector<std::string> m_log;
    SessionMemories m_memories { m_book,
        [this](const std::string& line, const std::string&) { m_log.push_back(line); } };
};

TEST_F(SessionMemoriesTest, AnAnsweredSummaryBecomesOneEntryThatTheNextInstructionsCarry)
{
    std::optional<SummaryPrompt> asked;
    const bool written
        = m_memories.remember(long_session(), [&](const SummaryPrompt& prompt, std::chrono::milliseconds) {
              asked = prompt;
              return std::optional<std::string>("ゲーム: 氷の国\n氷の神殿のボスで苦戦していた。");
          });
    ASSERT_TRUE(written);
    ASSERT_TRUE(asked);
    EXPECT_NE(asked->input.find("User: 氷の神殿のボスが倒せない"), std::string::npos);
    EXPECT_NE(asked->input.find("AI: 盾を使ってみよう"), std::string::npos);
    EXPECT_NE(asked->input.find(long_session().memo), std::string::npos);

    const std::vector<MemoryEntry> entries = m_book.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].game, "氷の国");
    EXPECT_EQ(entries[0].text, "氷の神殿のボスで苦戦していた。");
    EXPECT_EQ(entries[0].source, MemorySource::model);
    EXPECT_EQ(entries[0].date.size(), 10u);

    const std::string section = m_memories.instructions_section();
    EXPECT_NE(section.find("【以前のセッションの思い出】"), std::string::npos);
    EXPECT_NE(section.find("氷の神殿のボスで苦戦していた。"), std::string::npos);
    // The log says that an entry was written, never what it says.
    for (const std::string& line : m_log) {
        EXPECT_EQ(line.find("氷の神殿"), std::string::npos) << line;
    }
}

TEST_F(SessionMemoriesTest, NothingIsAskedNorWrittenWhenTheSessionLeavesNoSummary)
{
    struct Case {
        const char* name;
        std::function<void(EndingSession&, MemoryBook&)> arrange;
        SummarySkip reason;
    };
    const std::vector<Case> cases {
        { "under a minute", [](EndingSession& s, MemoryBook&) { s.lasted = 59s; }, SummarySkip::too_short },
        { "switched off", [](EndingSession&, MemoryBook& b) { ASSERT_TRUE(b.set_enabled(false)); },
            SummarySkip::switched_off },
        { "budget reached", [](EndingSession& s, MemoryBook&) { s.budget_reached = true; },
            SummarySkip::budget_reached },
        { "nothing said", [](EndingSession& s, MemoryBook&) { s.transcript.clear(); }, SummarySkip::nothing_said },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_book.set_enabled(true));
        EndingSession session = long_session();
        c.arrange(session, m_book);
        EXPECT_EQ(m_memories.skip_reason(session), c.reason);
        bool asked = false;
        EXPECT_FALSE(m_memories.remember(session, [&](const SummaryPrompt&, std::chrono::milliseconds) {
            asked = true;
            return std::optional<std::string>("ゲーム: X\nY");
        }));
        EXPECT_FALSE(asked);
        EXPECT_TRUE(m_book.entries().empty());
    }
}

TEST_F(SessionMemoriesTest, NoAnswerOrNothingToKeepWritesNoEntry)
{
    for (const std::optional<std::string>& answer :
        { std::optional<std::string>(), std::optional<std::string>("なし") }) {
        EXPECT_FALSE(m_memories.remember(long_session(), [&](const SummaryPrompt&, std::chrono::milliseconds bound) {
            EXPECT_EQ(bound, SessionMemories::SUMMARY_BOUND);
            return answer;
        }));
    }
    EXPECT_TRUE(m_book.entries().empty());
    EXPECT_TRUE(m_memories.instructions_section().empty());
}

} // namespace
} // namespace brivane
