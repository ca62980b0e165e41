#include "ui/memories_card.h"

#include "app/startup_wiring.h"
#include "common/converters.h"
#include "common/json_text.h"
#include "gemini/gemini_app_controller.h"
#include "gpt/app_controller.h"
#include "modal_helpers.h"
#include "session/memory_book.h"
#include "ui/gemini_window.h"
#include "ui/main_window.h"
#include "window_test_support.h"

#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include "support/scoped_environment.h"
#include "support/wait_with_events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace brivane {
namespace {

namespace fs = std::filesystem;
using test::child;
using test::wait_with_events;

Json file_json(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    return parse_json_text(bytes).value_or(Json());
}

std::vector<std::string> file_texts(const fs::path& path)
{
    std::vector<std::string> texts;
    const Json book = file_json(path);
    for (const Json& entry : json_field(book, "entries")) {
        texts.push_back(json_field(entry, "text").get<std::string>());
    }
    return texts;
}

// Clicks `button_text` on the card, answering the line dialog it opens with `line`.
void click_and_enter(MemoriesCard& card, const QString& button_text, const QString& line)
{
    test::when_modal_opens([line](QWidget* modal) {
        auto* dialog = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->setTextValue(line);
        dialog->accept();
    });
    test::find_button(&card, button_text)->click();
}

void select_row(MemoriesCard& card, int row)
{
    auto* list = child<QListWidget>(card, "memories_list");
    list->setCurrentRow(row);
}

class MemoriesCardTest : public ::testing::Test {
protected:
    fs::path file() const { return fs::path(m_dir.path().toStdString()) / "memories.json"; }

    std::shared_ptr<MemoryBook> make_book() const { return std::make_shared<MemoryBook>(file()); }

private:
    QTemporaryDir m_dir;
    test::ScopedEnvironment m_home { "AI_BRIVANE_HOME", m_dir.path().toUtf8().constData() };
};

TEST_F(MemoriesCardTest, ListsTheEntriesNewestFirst)
{
    MemoriesCard card;
    EXPECT_FALSE(test::find_button(&card, QStringLiteral("追加"))->isEnabled()); // no book yet
    EXPECT_FALSE(child<QCheckBox>(card, "memories_check")->isEnabled());

    auto book = make_book();
    ASSERT_TRUE(book->add({ .date = "2026-11-30", .game = "Elden Ring", .text = "盾が好き" }));
    ASSERT_TRUE(book->add({ .date = "2026-12-01", .text = "名前はケン", .source = MemorySource::player }));
    card.set_book(book);
    EXPECT_EQ(card.shown_entries(),
        (QStringList { QStringLiteral("2026-12-01・あなたが追加\n名前はケン"),
            QStringLiteral("2026-11-30（Elden Ring）\n盾が好き") }));
    EXPECT_TRUE(child<QCheckBox>(card, "memories_check")->isChecked());
    EXPECT_EQ(card.notice_text(), QString());
    // Nothing selected: only adding and clearing.
    EXPECT_TRUE(test::find_button(&card, QStringLiteral("追加"))->isEnabled());
    EXPECT_FALSE(test::find_button(&card, QStringLiteral("編集"))->isEnabled());
    EXPECT_FALSE(test::find_button(&card, QStringLiteral("削除"))->isEnabled());
    EXPECT_TRUE(test::find_button(&card, QStringLiteral("すべて削除"))->isEnabled());
}

TEST_F(MemoriesCardTest, AddEditDeleteAndClearChangeTheFile)
{
    auto book = make_book();
    ASSERT_TRUE(book->add({ .date = "2026-11-02", .text = "AIのまとめ" }));
    MemoriesCard card;
    card.set_book(book);

    click_and_enter(card, QStringLiteral("追加"), QStringLiteral("  名前はケン  "));
    ASSERT_TRUE(wait_with_events([&] { return card.shown_entries().size() == 2; }));
    EXPECT_EQ(file_texts(file()), (std::vector<std::string> { "AIのまとめ", "名前はケン" }));
    EXPECT_EQ(book->entries().back().source, MemorySource::player);

    // Cancelling changes nothing.
    test::when_modal_opens([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    test::find_button(&card, QStringLiteral("追加"))->click();
    EXPECT_EQ(file_texts(file()).size(), 2U);

    select_row(card, 1); // the model's, now second from the top
    click_and_enter(card, QStringLiteral("編集"), QStringLiteral("エルデンリングのネタバレなし"));
    EXPECT_EQ(file_texts(file()), (std::vector<std::string> { "エルデンリングのネタバレなし", "名前はケン" }));
    ASSERT_TRUE(wait_with_events([&] {
        return card.shown_entries().contains(QStringLiteral("2026-11-02・あなたが追加\nエルデンリングのネタバレなし"));
    })) << card.shown_entries().join(QLatin1Char('|')).toStdString();
    select_row(card, 0);
    test::find_button(&card, QStringLiteral("削除"))->click();
    EXPECT_EQ(file_texts(file()), std::vector<std::string> { "エルデンリングのネタバレなし" });
    ASSERT_TRUE(wait_with_events([&] { return card.shown_entries().size() == 1; }));

    // Clearing asks first; cancelled, everything stays.
    test::when_modal_opens([](QWidget* modal) { test::find_button(modal, QStringLiteral("キャンセル"))->click(); });
    test::find_button(&card, QStringLiteral("すべて削除"))->click();
    EXPECT_EQ(file_texts(file()).size(), 1U);
    test::when_modal_opens([](QWidget* modal) { test::find_button(modal, QStringLiteral("すべて削除する"))->click(); });
    test::find_button(&card, QStringLiteral("すべて削除"))->click();
    EXPECT_TRUE(file_texts(file()).empty());
    ASSERT_TRUE(wait_with_events([&] { return card.shown_entries().isEmpty(); }));
    EXPECT_FALSE(test::find_button(&card, QStringLiteral("すべて削除"))->isEnabled());
}

TEST_F(MemoriesCardTest, TheSwitchIsStoredAndARefusedWriteIsShown)
{
    auto book = make_book();
    MemoriesCard card;
    card.set_book(book);
    auto* check = child<QCheckBox>(card, "memories_check");
    check->click();
    EXPECT_EQ(file_json(file()).at("enabled"), Json(false));
    EXPECT_FALSE(book->enabled());

    // A folder in the temporary file's place: the write fails (even for root).
    fs::create_directories(file().parent_path() / "memories.json.tmp" / "inside");
    check->click();
    ASSERT_TRUE(wait_with_events([&] { return !card.notice_text().isEmpty(); }));
    EXPECT_TRUE(card.notice_text().contains(QStringLiteral("保存できませんでした")))
        << card.notice_text().toStdString();
    EXPECT_FALSE(check->isChecked()); // shows what the book holds
    EXPECT_EQ(file_json(file()).at("enabled"), Json(false));
}

TEST_F(MemoriesCardTest, AChangeOnAnotherThreadAppearsInTheList)
{
    auto book = make_book();
    auto card = std::make_unique<MemoriesCard>();
    card->set_book(book);
    std::thread session([book] { ASSERT_TRUE(book->add({ .text = "セッションのまとめ" })); });
    session.join();
    ASSERT_TRUE(wait_with_events([&] { return card->shown_entries().size() == 1; }));
    EXPECT_TRUE(card->shown_entries().front().endsWith(QStringLiteral("セッションのまとめ")));

    // The card goes before the book: later changes reach nobody.
    card.reset();
    std::thread later([book] { ASSERT_TRUE(book->add({ .text = "次のまとめ" })); });
    later.join();
    QCoreApplication::processEvents();
}

// Each page shows its own stack's book: memories.json beside that stack's settings.
TEST_F(MemoriesCardTest, EachPageShowsItsOwnStacksBook)
{
    QTemporaryDir root;
    const fs::path folder = root.path().toStdString();
    ASSERT_TRUE(MemoryBook(folder / "memories.json").add({ .text = "GPTの思い出" }));
    ASSERT_TRUE(MemoryBook(folder / "gemini" / "memories.json").add({ .text = "Geminiの思い出" }));
    const ConfigStore gpt_store(folder);
    const GeminiConfigStore gemini_store(folder);
    StartupWiring wiring(gpt_store, gpt_store.load(), gemini_store, gemini_store.load(), {});

    EXPECT_EQ(wiring.gpt_controller().memory_book()->file(), folder / "memories.json");
    EXPECT_EQ(wiring.gemini_controller().memory_book()->file(), folder / "gemini" / "memories.json");
    const struct {
        ProviderWindow* window;
        MemoryBook* book;
        const char* text;
    } pages[] = {
        { &wiring.gpt_window(), wiring.gpt_controller().memory_book().get(), "GPTの思い出" },
        { &wiring.gemini_window(), wiring.gemini_controller().memory_book().get(), "Geminiの思い出" },
    };
    for (const auto& page : pages) {
        MemoriesCard* card = page.window->memories_card();
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(page.window->isAncestorOf(card));
        ASSERT_EQ(card->shown_entries().size(), 1);
        EXPECT_TRUE(card->shown_entries().front().endsWith(QString::fromUtf8(page.text)));
        ASSERT_TRUE(page.book->add({ .text = "追加分" }));
        EXPECT_TRUE(wait_with_events([&] { return card->shown_entries().size() == 2; })) << page.text;
    }
}

} // namespace
} // namespace brivane
