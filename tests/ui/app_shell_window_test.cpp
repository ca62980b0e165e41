#include "modal_helpers.h"
#include "ui/app_shell_window.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivane {
namespace {

// Stands in for a session controller: runs after start, stops on stop, records the calls.
struct FakeController {
    bool running = false;
    std::vector<std::string> calls;

    template <typename Settings> SessionHooks<Settings> hooks(const std::string& name)
    {
        return {
            .is_running = [this] { return running; },
            .start =
                [this, name](const Settings&) {
                    calls.push_back(name + ".start");
                    running = true;
                },
            .stop =
                [this, name] {
                    calls.push_back(name + ".stop");
                    running = false;
                },
        };
    }
};

class AppShellWindowTest : public ::testing::Test {
protected:
    AppShellWindowTest()
        : gpt_page(new QLabel(QStringLiteral("gpt page")))
        , gemini_page(new QLabel(QStringLiteral("gemini page")))
        , shell(gpt_page, gemini_page, gpt.hooks<AppSettings>("gpt"), gemini.hooks<GeminiSettings>("gemini"))
    {
        gpt_button = shell.findChild<QPushButton*>(QStringLiteral("providerButton"));
        gemini_button = shell.findChild<QPushButton*>(QStringLiteral("providerButtonGemini"));
    }

    void expect_gpt_in_front()
    {
        EXPECT_EQ(shell.mode(), QStringLiteral("gpt"));
        EXPECT_EQ(shell.current_page(), 0);
        EXPECT_EQ(shell.mode_label_text(), QStringLiteral("使用中：GPT版"));
        EXPECT_TRUE(gpt_button->isChecked());
        EXPECT_FALSE(gemini_button->isChecked());
    }

    void expect_gemini_in_front()
    {
        EXPECT_EQ(shell.mode(), QStringLiteral("gemini"));
        EXPECT_EQ(shell.current_page(), 1);
        EXPECT_EQ(shell.mode_label_text(), QStringLiteral("使用中：Gemini版"));
        EXPECT_FALSE(gpt_button->isChecked());
        EXPECT_TRUE(gemini_button->isChecked());
    }

    FakeController gpt;
    FakeController gemini;
    QLabel* gpt_page;
    QLabel* gemini_page;
    AppShellWindow shell;
    QPushButton* gpt_button = nullptr;
    QPushButton* gemini_button = nullptr;
};

TEST_F(AppShellWindowTest, BuildsBothPagesWithTheGptPageInFront)
{
    ASSERT_NE(gpt_button, nullptr);
    ASSERT_NE(gemini_button, nullptr);
    EXPECT_EQ(shell.windowTitle(), QStringLiteral("AI Brivane"));
    EXPECT_EQ(shell.minimumSize(), QSize(900, 480));
    EXPECT_EQ(shell.size(), QSize(1320, 920));
    EXPECT_EQ(shell.gpt_window(), gpt_page);
    EXPECT_EQ(shell.gemini_window(), gemini_page);
    EXPECT_EQ(shell.property("gemini_window").value<QWidget*>(), gemini_page);
    EXPECT_EQ(gpt_page->windowType(), Qt::Widget);
    EXPECT_EQ(gpt_button->text(), QStringLiteral("GPT版\n（今のアプリ）"));
    EXPECT_EQ(gemini_button->accessibleName(), QStringLiteral("Gemini版を表示"));
    expect_gpt_in_front();
}

TEST_F(AppShellWindowTest, SwitchingWhileIdleAndClickingTheShownPage)
{
    gpt_button->click();
    expect_gpt_in_front();
    gemini_button->click();
    expect_gemini_in_front();
    gemini_button->click();
    expect_gemini_in_front();
    gpt_button->click();
    expect_gpt_in_front();
    EXPECT_TRUE(gpt.calls.empty());
}

TEST_F(AppShellWindowTest, SwitchingIsRefusedWhileASessionRuns)
{
    gpt.running = true;
    test::SeenBox box;
    test::accept_next_message_box(box);
    gemini_button->click();
    EXPECT_TRUE(box.shown);
    EXPECT_EQ(box.title, QStringLiteral("ゲーム中です"));
    EXPECT_EQ(box.text, QStringLiteral("いま使っているAIを「ゲームをおわる」で止めてから、もう一方を選んでください。"));
    expect_gpt_in_front();
}

TEST_F(AppShellWindowTest, StartsSwitchToTheirPageAndOnlyOneSessionRuns)
{
    shell.start_gemini(GeminiSettings {});
    expect_gemini_in_front();
    EXPECT_EQ(gemini.calls, std::vector<std::string> { "gemini.start" });

    // GPT start while Gemini runs: warning, Gemini page stays, nothing starts.
    test::SeenBox box;
    test::accept_next_message_box(box);
    shell.start_gpt(AppSettings {});
    EXPECT_EQ(box.title, QStringLiteral("Gemini版が動作中です"));
    EXPECT_EQ(box.text, QStringLiteral("Gemini版を先に「ゲームをおわる」で止めてください。"));
    EXPECT_TRUE(gpt.calls.empty());
    expect_gemini_in_front();

    gemini.running = false;
    shell.start_gpt(AppSettings {});
    expect_gpt_in_front();
    EXPECT_EQ(gpt.calls, std::vector<std::string> { "gpt.start" });

    test::SeenBox second;
    test::accept_next_message_box(second);
    shell.start_gemini(GeminiSettings {});
    EXPECT_EQ(second.title, QStringLiteral("GPT版が動作中です"));
    EXPECT_EQ(second.text, QStringLiteral("GPT版を先に「ゲームをおわる」で止めてください。"));
    EXPECT_EQ(gemini.calls, std::vector<std::string> { "gemini.start" });
    expect_gpt_in_front();
}

TEST_F(AppShellWindowTest, ClosingStopsBothControllers)
{
    shell.start_gpt(AppSettings {});
    shell.close();
    const std::vector<std::string> expected { "gpt.start", "gpt.stop" };
    EXPECT_EQ(gpt.calls, expected);
    EXPECT_EQ(gemini.calls, std::vector<std::string> { "gemini.stop" });
}

TEST_F(AppShellWindowTest, FittingOnlyShrinksAndNeverBelowTheMinimum)
{
    shell._fit_to_available_geometry(QRect(0, 0, 1280, 800));
    EXPECT_EQ(shell.size(), QSize(1256, 776));
    shell._fit_to_available_geometry(QRect(0, 0, 2560, 1440));
    EXPECT_EQ(shell.size(), QSize(1256, 776)) << "a larger screen does not enlarge the window";
    shell._fit_to_available_geometry(QRect(0, 0, 800, 400));
    EXPECT_EQ(shell.size(), QSize(900, 480));

    EXPECT_EQ(AppShellWindow::fitted_size({ 1320, 920 }, { 900, 480 }, QRect(0, 0, 1000, 2000)), QSize(976, 920));
}

TEST_F(AppShellWindowTest, ShowingFitsToTheCurrentScreen)
{
    shell.resize(100000, 100000); // larger than any screen
    shell.show();
    const QRect available = shell.screen()->availableGeometry();
    EXPECT_EQ(shell.size(), QSize(std::max(900, available.width() - 24), std::max(480, available.height() - 24)));
}

} // namespace
} // namespace brivane
