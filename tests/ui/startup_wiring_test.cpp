#include "app/startup_wiring.h"
#include "gemini/gemini_app_controller.h"
#include "gpt/app_controller.h"
#include "overlay/subtitle_overlay.h"
#include "ui/app_shell_window.h"
#include "ui/gemini_window.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace brivane {
namespace {

using test::ScopedEnvironment;

class StartupWiringTest : public ::testing::Test {
protected:
    std::unique_ptr<StartupWiring> build(StartupInventory inventory)
    {
        gpt_store.emplace(root.path().toStdString());
        gemini_store.emplace(root.path().toStdString());
        return std::make_unique<StartupWiring>(
            *gpt_store, gpt_store->load(), *gemini_store, gemini_store->load(), std::move(inventory));
    }

    QTemporaryDir root;
    std::optional<ConfigStore> gpt_store;
    std::optional<GeminiConfigStore> gemini_store;
};

StartupInventory one_device()
{
    return { { { .id = "0", .name = "Speakers", .kind = "output", .max_output_channels = 2 } },
        { { .index = 0, .name = "Monitor", .width = 1920, .height = 1080 } } };
}

TEST_F(StartupWiringTest, GreetingsAndWarningsGoToTheirOwnWindow)
{
    ScopedEnvironment no_gpt_key("OPENAI_API_KEY", nullptr);
    ScopedEnvironment no_gemini_key("GEMINI_API_KEY", nullptr);
    auto wiring = build({});
    const QString gpt_log = wiring->gpt_window().log_text();
    const QString gemini_log = wiring->gemini_window().log_text();
    EXPECT_EQ(gpt_log,
        QString::fromUtf8(GPT_GREETING) + "\n" + QString::fromUtf8(NO_AUDIO_DEVICE_WARNING) + "\n"
            + QString::fromUtf8(GPT_MISSING_KEY_WARNING));
    EXPECT_EQ(gemini_log,
        QString::fromUtf8(GEMINI_GREETING) + "\n" + QString::fromUtf8(NO_AUDIO_DEVICE_WARNING) + "\n"
            + QString::fromUtf8(GEMINI_MISSING_KEY_WARNING));
    EXPECT_TRUE(QString::fromUtf8(NO_AUDIO_DEVICE_WARNING).startsWith(QStringLiteral("音声機器が見つかりません。")));
    EXPECT_EQ(wiring->shell().gpt_window(), &wiring->gpt_window());
    EXPECT_EQ(wiring->shell().gemini_window(), &wiring->gemini_window());
}

TEST_F(StartupWiringTest, AKeyFromTheEnvironmentCountsAsPresent)
{
    ScopedEnvironment gpt_key("OPENAI_API_KEY", "sk-from-environment");
    ScopedEnvironment no_gemini_key("GEMINI_API_KEY", nullptr);
    auto wiring = build(one_device());
    EXPECT_EQ(wiring->gpt_window().log_text(), QString::fromUtf8(GPT_GREETING));
    EXPECT_EQ(wiring->gpt_window().key_status_text(), QStringLiteral("設定済み"));
    EXPECT_EQ(wiring->gemini_window().key_status_text(), QStringLiteral("未設定"));
    EXPECT_TRUE(wiring->gemini_window().log_text().endsWith(QString::fromUtf8(GEMINI_MISSING_KEY_WARNING)));
}

TEST_F(StartupWiringTest, StatisticsArePulledFromTheControllersBeforeAnySession)
{
    ScopedEnvironment no_gpt_key("OPENAI_API_KEY", nullptr);
    ScopedEnvironment no_gemini_key("GEMINI_API_KEY", nullptr);
    auto wiring = build(one_device());
    const QString initial = QStringLiteral("この期間の使用額（目安）：$0.000 / $0.50");
    ASSERT_EQ(wiring->gpt_window().budget_status_text(), initial);
    // The default budget is enabled per session with a limit of $0.50: the controller's line.
    const QString expected = QStringLiteral("1回の配信の使用額（目安）：$0.000 / $0.50");
    QTRY_COMPARE_WITH_TIMEOUT(wiring->gpt_window().budget_status_text(), expected, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(wiring->gemini_window().budget_status_text(), expected, 3000);
}

TEST_F(StartupWiringTest, StartWithoutKeyTravelsThroughShellAndControllerBackToTheWindow)
{
    ScopedEnvironment no_gpt_key("OPENAI_API_KEY", nullptr);
    ScopedEnvironment no_gemini_key("GEMINI_API_KEY", nullptr);
    auto wiring = build(one_device());

    wiring->gemini_window().findChild<QPushButton*>(QStringLiteral("startButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(wiring->gemini_window().status_text(), QStringLiteral("うまくいきませんでした"), 3000);
    EXPECT_FALSE(wiring->gemini_window().is_running());
    EXPECT_EQ(wiring->shell().mode(), QStringLiteral("gemini"));
    EXPECT_FALSE(wiring->gemini_controller().is_running());

    wiring->gpt_window().findChild<QPushButton*>(QStringLiteral("startButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(wiring->gpt_window().status_text(), QStringLiteral("うまくいきませんでした"), 3000);
    EXPECT_FALSE(wiring->gpt_window().is_running());
    EXPECT_EQ(wiring->shell().mode(), QStringLiteral("gpt"));
    EXPECT_TRUE(wiring->gpt_window().log_text().contains(QStringLiteral("OPENAI_API_KEY")))
        << "the controller's log line reaches its own window";
}

TEST_F(StartupWiringTest, TheSubtitleSwitchOfEitherWindowServesThePageForBoth)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const int port = probe.serverPort();
    probe.close();
    {
        QFile file(root.filePath(QStringLiteral("overlay.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("{\"port\": %1}").arg(port).toUtf8());
    }
    auto wiring = build(one_device());
    auto* gpt_check = wiring->gpt_window().findChild<QCheckBox*>(QStringLiteral("subtitle_check"));
    auto* gemini_check = wiring->gemini_window().findChild<QCheckBox*>(QStringLiteral("subtitle_check"));
    const QString address = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    EXPECT_EQ(wiring->gemini_window().findChild<QLineEdit*>(QStringLiteral("subtitle_address"))->text(), address);
    EXPECT_FALSE(wiring->subtitles().is_serving());

    gemini_check->click();
    EXPECT_TRUE(wiring->subtitles().is_serving());
    EXPECT_TRUE(gpt_check->isChecked()) << "both windows show the one setting";
    EXPECT_TRUE(wiring->gpt_window().log_text().contains(QStringLiteral("Subtitle page at ") + address));
    EXPECT_EQ(OverlayStore(root.path().toStdString()).load().enabled, true);

    gpt_check->click();
    EXPECT_FALSE(wiring->subtitles().is_serving());
    EXPECT_FALSE(gemini_check->isChecked());
}

} // namespace
} // namespace brivane
