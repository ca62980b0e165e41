#include "app/startup_wiring.h"
#include "chat/viewer_chat.h"
#include "gemini/gemini_app_controller.h"
#include "gpt/app_controller.h"
#include "overlay/subtitle_overlay.h"
#include "ui/app_shell_window.h"
#include "ui/chat_card.h"
#include "ui/gemini_window.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "support/fake_chat_server.h"
#include "support/scoped_environment.h"
#include "support/tls_test_certificates.h"
#include "support/wait_until.h"
#include "support/wait_with_events.h"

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

// Test settings that redirect a connection or trust another authority are shown in the window
// they concern, so nobody plays with them set by accident.
TEST_F(StartupWiringTest, ConnectionOverridesAreNamedInTheStatusCardOfTheirWindow)
{
    struct Case {
        const char* ca;
        const char* openai;
        const char* gemini;
        const char* twitch;
        const char* gpt_names; // nullptr: no notice
        const char* gemini_names;
    };
    const Case cases[] = {
        { nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
        { "", "", "", "", nullptr, nullptr },
        { nullptr, "wss://127.0.0.1:9", nullptr, nullptr, "AI_BRIVANE_OPENAI_URL", nullptr },
        { nullptr, nullptr, "wss://127.0.0.1:9", nullptr, nullptr, "AI_BRIVANE_GEMINI_URL" },
        { "/tmp/ca.pem", nullptr, nullptr, "wss://127.0.0.1:9", "AI_BRIVANE_CA_FILE、AI_BRIVANE_TWITCH_URL",
            "AI_BRIVANE_CA_FILE、AI_BRIVANE_TWITCH_URL" },
    };
    for (const Case& c : cases) {
        ScopedEnvironment ca("AI_BRIVANE_CA_FILE", c.ca);
        ScopedEnvironment openai("AI_BRIVANE_OPENAI_URL", c.openai);
        ScopedEnvironment gemini("AI_BRIVANE_GEMINI_URL", c.gemini);
        ScopedEnvironment twitch("AI_BRIVANE_TWITCH_URL", c.twitch);
        auto wiring = build(one_device());
        const auto expected = [](const char* names) {
            return names == nullptr
                ? QString()
                : QStringLiteral("テスト用の接続設定が有効です（%1）。ふだん使う時は設定を外してください。")
                      .arg(QString::fromUtf8(names));
        };
        EXPECT_EQ(wiring->gpt_window().connection_notice(), expected(c.gpt_names));
        EXPECT_EQ(wiring->gemini_window().connection_notice(), expected(c.gemini_names));
    }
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
    EXPECT_TRUE(test::wait_with_events([&] { return wiring->gpt_window().budget_status_text() == expected; }))
        << wiring->gpt_window().budget_status_text().toStdString();
    EXPECT_TRUE(test::wait_with_events([&] { return wiring->gemini_window().budget_status_text() == expected; }))
        << wiring->gemini_window().budget_status_text().toStdString();
}

// A ledger that cannot be read is never shown as a fresh $0 without saying so, in the budget card
// and in the window's log.
TEST_F(StartupWiringTest, ADamagedLedgerIsShownAsLostNotAsAFreshZero)
{
    ScopedEnvironment no_gpt_key("OPENAI_API_KEY", nullptr);
    QFile ledger(root.filePath(QStringLiteral("budget_usage.json")));
    ASSERT_TRUE(ledger.open(QIODevice::WriteOnly));
    ledger.write("{\"period\": \"session\", \"total_usd\": 0.4");
    ledger.close();
    auto wiring = build(one_device());
    auto shown = [&](const QString& text) {
        return test::wait_until([&] {
            QCoreApplication::processEvents();
            return wiring->gpt_window().budget_status_text().contains(text)
                && wiring->gpt_window().log_text().contains(QStringLiteral("kept as budget_usage.json.bad"));
        });
    };
    EXPECT_TRUE(shown(QStringLiteral("$0から数え直しています")))
        << wiring->gpt_window().budget_status_text().toStdString() << "\n"
        << wiring->gpt_window().log_text().toStdString();
    EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("budget_usage.json.bad"))));
    EXPECT_FALSE(wiring->gemini_window().budget_status_text().contains(QStringLiteral("数え直し")));
}

// Push-to-talk set where no hotkeys can run (no X connection for them): the microphone stays
// closed, and the window says why.
TEST_F(StartupWiringTest, APushToTalkKeyThatCannotBeHeardClosesTheMicrophoneAndTheWindowSaysWhy)
{
    QFile config(root.filePath(QStringLiteral("config.json")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"({"hotkeys": {"push_to_talk": "F10"}})");
    config.close();
    std::unique_ptr<StartupWiring> wiring;
    {
        ScopedEnvironment no_display_for_hotkeys("DISPLAY", ":9999");
        wiring = build(one_device());
    }
    EXPECT_FALSE(wiring->gpt_controller().microphone_gate().open());
    EXPECT_TRUE(wiring->gemini_controller().microphone_gate().open());
    const QString notice = wiring->gpt_window().hotkey_notice_text();
    EXPECT_TRUE(
        notice.contains(QStringLiteral("「押している間だけ話す」のキー「F10」が使えないため、マイクを閉じています")))
        << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("no X11 display"))) << notice.toStdString();
    EXPECT_TRUE(wiring->gemini_window().hotkey_notice_text().isEmpty());
}

TEST_F(StartupWiringTest, StartWithoutKeyTravelsThroughShellAndControllerBackToTheWindow)
{
    ScopedEnvironment no_gpt_key("OPENAI_API_KEY", nullptr);
    ScopedEnvironment no_gemini_key("GEMINI_API_KEY", nullptr);
    auto wiring = build(one_device());

    wiring->gemini_window().findChild<QPushButton*>(QStringLiteral("startButton"))->click();
    EXPECT_TRUE(test::wait_with_events([&] {
        return wiring->gemini_window().status_text() == QStringLiteral("うまくいきませんでした");
    })) << wiring->gemini_window().status_text().toStdString();
    EXPECT_FALSE(wiring->gemini_window().is_running());
    EXPECT_EQ(wiring->shell().mode(), QStringLiteral("gemini"));
    EXPECT_FALSE(wiring->gemini_controller().is_running());

    wiring->gpt_window().findChild<QPushButton*>(QStringLiteral("startButton"))->click();
    EXPECT_TRUE(test::wait_with_events([&] {
        return wiring->gpt_window().status_text() == QStringLiteral("うまくいきませんでした");
    })) << wiring->gpt_window().status_text().toStdString();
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
    auto* gemini_address = wiring->gemini_window().findChild<QLineEdit*>(QStringLiteral("subtitle_address"));
    const QString token = QString::fromStdString(OverlayStore(root.path().toStdString()).load().token);
    EXPECT_EQ(gemini_address->text(), address + QStringLiteral("?token=") + token);
    EXPECT_FALSE(wiring->subtitles().is_serving());

    gemini_check->click();
    EXPECT_TRUE(wiring->subtitles().is_serving());
    EXPECT_TRUE(gpt_check->isChecked()) << "both windows show the one setting";
    EXPECT_TRUE(wiring->gpt_window().log_text().contains(QStringLiteral("Subtitle page at ") + address));
    EXPECT_FALSE(wiring->gpt_window().log_text().contains(token)) << "the token stays out of the log";
    EXPECT_EQ(OverlayStore(root.path().toStdString()).load().enabled, true);

    // A new address from either window: both show it, and it is the one kept.
    for (QPushButton* button : wiring->gpt_window().findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("新しいアドレスにする")) {
            button->click();
        }
    }
    const QString renewed = QString::fromStdString(OverlayStore(root.path().toStdString()).load().token);
    EXPECT_NE(renewed, token);
    EXPECT_EQ(gemini_address->text(), address + QStringLiteral("?token=") + renewed);

    gpt_check->click();
    EXPECT_FALSE(wiring->subtitles().is_serving());
    EXPECT_FALSE(gemini_check->isChecked());
}

TEST_F(StartupWiringTest, TheChatCardOfEitherWindowDrivesTheOneChat)
{
    test::trust_test_ca();
    test::FakeChatServer server;
    ASSERT_TRUE(server.start());
    ScopedEnvironment chat_url("AI_BRIVANE_TWITCH_URL", server.base_url().c_str());
    auto wiring = build(one_device());
    auto* gpt_check = wiring->gpt_window().findChild<QCheckBox*>(QStringLiteral("chat_check"));
    auto* gemini_check = wiring->gemini_window().findChild<QCheckBox*>(QStringLiteral("chat_check"));
    auto* gemini_channel = wiring->gemini_window().findChild<QLineEdit*>(QStringLiteral("chat_channel"));
    auto* gpt_state = wiring->gpt_window().findChild<QLabel*>(QStringLiteral("chatState"));
    auto* gpt_lines = wiring->gpt_window().findChild<QLabel*>(QStringLiteral("chatLines"));
    ASSERT_TRUE(gpt_check && gemini_check && gemini_channel && gpt_state && gpt_lines);
    EXPECT_FALSE(gpt_check->isChecked());
    EXPECT_EQ(gpt_state->text(), QStringLiteral("オフ"));

    gemini_channel->setText(QStringLiteral("#Aki"));
    QTest::keyClick(gemini_channel, Qt::Key_Return);
    gpt_check->click();
    EXPECT_TRUE(gemini_check->isChecked()) << "both windows show the one setting";
    EXPECT_EQ(ChatStore(root.path().toStdString()).load(), (ChatSettings { true, "aki", 20, "anyone" }));
    ASSERT_TRUE(test::wait_until([&] {
        QCoreApplication::processEvents();
        return gpt_state->text() == QStringLiteral("#aki のチャットを読んでいます");
    })) << gpt_state->text().toStdString();

    // Viewers' text is shown as plain text, never as markup.
    ASSERT_TRUE(server.send_chat("aki", "bob", "Bob", "<b>bold</b> <a href='x'>link</a>"));
    ASSERT_TRUE(test::wait_until([&] {
        QCoreApplication::processEvents();
        return gpt_lines->text().contains(QStringLiteral("Bob: <b>bold</b>"));
    })) << gpt_lines->text().toStdString();
    EXPECT_EQ(gpt_lines->textFormat(), Qt::PlainText);
    EXPECT_TRUE(test::wait_until([&] {
        QCoreApplication::processEvents();
        return wiring->gemini_window().log_text().contains(QStringLiteral("Chat connecting to #aki"));
    }));

    gemini_check->click();
    EXPECT_FALSE(gpt_check->isChecked());
    EXPECT_EQ(gpt_state->text(), QStringLiteral("オフ"));
    EXPECT_FALSE(ChatStore(root.path().toStdString()).load().enabled);
}

} // namespace
} // namespace brivane
