#include "modal_helpers.h"
#include "ui/gemini_window.h"
#include "window_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace brivane {
namespace {

using test::child;

GeminiSettings loaded_defaults()
{
    return GeminiSettings::from_dict(Json::object());
}

TEST(GeminiWindow, CollectingWithoutTouchingGivesTheLoadedSettingsBack)
{
    GeminiSettings settings = loaded_defaults();
    settings.audio.microphone_enabled = false;
    settings.audio.obs_volume = 0.57;
    settings.ai.model = "gemini-live-x";
    settings.ai.voice = "Puck";
    settings.ai.character_preset = "natural_goof";
    settings.ai.speech_level = 60;
    settings.ai.comment_frequency = gemini::comment_frequency_for_level(60);
    settings.ai.response_length_level = 100;
    settings.ai.max_output_tokens = gemini::max_output_tokens_for_response_length(100);
    settings.ai.max_proactive_per_minute = 45;
    settings.ai.thinking_level = "high";
    settings.ai.system_prompt = "やさしく話して";
    settings.pricing.audio_output_per_minute_usd = 0.5;
    settings.capture.monitor_index = 0;
    settings.budget.period = "month";
    GeminiWindow window(settings, {}, { { .index = 0, .name = "Monitor", .width = 800, .height = 600 } });
    EXPECT_EQ(window.objectName(), QStringLiteral("geminiWindow"));
    EXPECT_EQ(window.collect_settings(), settings);
}

TEST(GeminiWindow, BlankModelAndVoiceAndDerivedFields)
{
    GeminiWindow window(loaded_defaults(), {}, {});
    child<QLineEdit>(window, "model_edit")->setText(QStringLiteral("  "));
    child<QLineEdit>(window, "voice_edit")->setText(QString());
    auto* length = child<QSlider>(window, "length_slider");

    length->setValue(0);
    GeminiSettings collected = window.collect_settings();
    EXPECT_EQ(collected.ai.model, "gemini-3.1-flash-live-preview");
    EXPECT_EQ(collected.ai.voice, "Kore");
    EXPECT_EQ(collected.ai.response_length_level, 0);
    EXPECT_EQ(collected.ai.max_output_tokens, 512);

    length->setValue(100);
    child<QSlider>(window, "speech_slider")->setValue(60);
    collected = window.collect_settings();
    EXPECT_EQ(collected.ai.max_output_tokens, 768);
    EXPECT_DOUBLE_EQ(collected.ai.comment_frequency, gemini::comment_frequency_for_level(60));
}

TEST(GeminiWindow, LevelLabels)
{
    GeminiWindow window(loaded_defaults(), {}, {});
    auto* speech = child<QSlider>(window, "speech_slider");
    auto* length = child<QSlider>(window, "length_slider");

    const struct {
        int level;
        const char* label;
    } speech_cases[]
        = { { 0, "0 / 100 ・ 約45秒間隔" }, { 60, "60 / 100 ・ 約21秒間隔" }, { 100, "100 / 100 ・ 約5秒間隔" } };
    for (const auto& c : speech_cases) {
        speech->setValue(c.level);
        EXPECT_EQ(window.slider_label_text("speech_slider"), QString::fromUtf8(c.label));
    }
    const struct {
        int level;
        const char* label;
    } length_cases[] = { { 24, "24 / 100 ・ 一言～1文" }, { 25, "25 / 100 ・ 1文" }, { 49, "49 / 100 ・ 1文" },
        { 50, "50 / 100 ・ 1～2文" }, { 74, "74 / 100 ・ 1～2文" }, { 75, "75 / 100 ・ 2文" },
        { 89, "89 / 100 ・ 2文" }, { 90, "90 / 100 ・ 2～3文" } };
    for (const auto& c : length_cases) {
        length->setValue(c.level);
        EXPECT_EQ(window.slider_label_text("length_slider"), QString::fromUtf8(c.label));
    }

    // Loaded values show their full label at once, also when equal to a slider's initial value.
    GeminiSettings fifty = loaded_defaults();
    fifty.ai.speech_level = 50;
    fifty.ai.response_length_level = 50;
    fifty.ai.roast_intensity = 50;
    GeminiWindow loaded(fifty, {}, {});
    EXPECT_EQ(loaded.slider_label_text("speech_slider"), QStringLiteral("50 / 100 ・ 約25秒間隔"));
    EXPECT_EQ(loaded.slider_label_text("length_slider"), QStringLiteral("50 / 100 ・ 1～2文"));
    EXPECT_EQ(loaded.slider_label_text("roast_slider"), QStringLiteral("50 / 100"));
}

TEST(GeminiWindow, StatusTableWithRunningAndTextControls)
{
    const QString error_detail = QStringLiteral("下の「Geminiの動きの記録」を見て、設定を確認してください。");
    constexpr auto error = SessionState::error;
    constexpr auto plain = ReportKind::plain;
    const test::StatusCase cases[] = {
        { "Live", SessionState::connected, plain, false, "準備できました",
            "Geminiとおしゃべりできます。ゲームを楽しんでください。", test::GREEN, true },
        { "x", SessionState::connecting, plain, true, "つないでいます…", "Geminiにつないでいます。少し待ってください。",
            test::AMBER, true },
        { "x", SessionState::retrying, plain, true, "つながり直しています…",
            "Geminiにつながり直しています。少し待ってください。", test::AMBER, true },
        { "x", SessionState::stopping, plain, false, "停止中…", "Geminiとの接続を片づけています。少し待ってください。",
            test::AMBER, false },
        { "Stopped", SessionState::disconnected, ReportKind::stopped, true, "まだ始まっていません",
            "ゲームを開いたら「ゲームをはじめる」を押します。", test::GREY, false },
        { "closed (1011)", SessionState::disconnected, plain, true, "まだ始まっていません",
            "ゲームを開いたら「ゲームをはじめる」を押します。", test::GREY, false },
        { "x", SessionState::budget, plain, true, "料金の上限です", "この期間の上限に達したため、Geminiを止めました。",
            test::RED, false },
        { "Gemini APIキーがありません", error, ReportKind::refused, true, "うまくいきませんでした", error_detail,
            test::RED, false },
        { "Gemini接続を停止しました", error, plain, true, "うまくいきませんでした", error_detail, test::RED, true },
        // What ends the session is the kind, never the words.
        { "Gemini: API key, 認証, PERMISSION_DENIED, not found, (1007), INVALID_ARGUMENT, 設定", error, plain, true,
            "うまくいきませんでした", error_detail, test::RED, true },
        { "Geminiイベントを読めません: last read: '\"text\":\"APIキーの設定はどこ？\\q'", error, ReportKind::unreadable,
            true, "うまくいきませんでした", error_detail, test::RED, true },
        { "マイクを開始できません: device busy", error, plain, true, "うまくいきませんでした", error_detail, test::RED,
            true },
    };
    for (const auto& c : cases) {
        GeminiWindow window(loaded_defaults(), {}, {});
        test::expect_status_case(window, c);
        const std::string where = std::string(c.message) + " / " + session_state_name(c.state);
        const bool text_enabled = c.state == SessionState::connected;
        EXPECT_EQ(window.is_connected(), text_enabled) << where;
        EXPECT_EQ(child<QLineEdit>(window, "text_input")->isEnabled(), text_enabled) << where;
        EXPECT_EQ(child<QPushButton>(window, "text_send_button")->isEnabled(), text_enabled) << where;
    }
}

TEST(GeminiWindow, TypedMessagesAreSentOnlyWhileConnected)
{
    GeminiWindow window(loaded_defaults(), {}, {});
    window.show();
    QSignalSpy sent(&window, &GeminiWindow::text_message_requested);
    auto* input = child<QLineEdit>(window, "text_input");
    auto* send = child<QPushButton>(window, "text_send_button");
    EXPECT_FALSE(input->isEnabled());

    child<QPushButton>(window, "startButton")->click();
    EXPECT_TRUE(window.is_running());
    EXPECT_FALSE(input->isEnabled()) << "running but not yet connected";
    window.set_status(QStringLiteral("Live"), SessionState::connected, ReportKind::plain);
    ASSERT_TRUE(input->isEnabled());

    // Blank text sends nothing and stays as typed.
    input->setText(QStringLiteral("   "));
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(sent.size(), 0);
    EXPECT_EQ(input->text(), QStringLiteral("   "));

    input->setText(QStringLiteral("  いまの場面は？ "));
    QTest::keyClick(input, Qt::Key_Return);
    input->setText(QStringLiteral("もう一回"));
    send->click();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0][0].toString(), QStringLiteral("いまの場面は？"));
    EXPECT_EQ(sent[1][0].toString(), QStringLiteral("もう一回"));
    EXPECT_TRUE(input->text().isEmpty());

    // An error that does not end the session keeps it running but locks the text controls.
    window.set_status(QStringLiteral("マイクを開始できません"), SessionState::error, ReportKind::plain);
    EXPECT_TRUE(window.is_running());
    EXPECT_FALSE(input->isEnabled());

    // The service closes the socket: idle while the client retries; start goes out again and the
    // next "connected" makes the window running.
    window.set_status(QStringLiteral("closed 1011"), SessionState::disconnected, ReportKind::plain);
    EXPECT_TRUE(child<QPushButton>(window, "startButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(window, "stopButton")->isEnabled());
    QSignalSpy starts(&window, &GeminiWindow::start_requested);
    child<QPushButton>(window, "startButton")->click();
    EXPECT_EQ(starts.size(), 1);
    EXPECT_TRUE(window.is_running());
    window.set_status(QStringLiteral("Live"), SessionState::connected, ReportKind::plain);
    EXPECT_TRUE(input->isEnabled());

    // The stop button returns to idle and clears the connected flag.
    child<QPushButton>(window, "stopButton")->click();
    EXPECT_FALSE(window.is_connected());
    EXPECT_FALSE(input->isEnabled());
}

TEST(GeminiWindow, LogKeepsTheNewest500LinesAndTranscriptNamesGemini)
{
    GeminiWindow window(loaded_defaults(), {}, {});
    for (int i = 1; i <= 600; ++i) {
        window.append_log(QStringLiteral("line %1").arg(i));
    }
    EXPECT_EQ(window.log_line_count(), 500);
    EXPECT_TRUE(window.log_text().startsWith(QStringLiteral("line 101\n")));
    EXPECT_TRUE(window.log_text().endsWith(QStringLiteral("line 600")));

    window.set_transcript(TranscriptRole::assistant, QStringLiteral("いいね"));
    EXPECT_EQ(window.last_transcript_text(), QStringLiteral("Gemini  いいね"));
    window.set_transcript(TranscriptRole::user, QStringLiteral("(文字) こんにちは"));
    EXPECT_EQ(window.last_transcript_text(), QStringLiteral("あなた  (文字) こんにちは"));
}

TEST(GeminiWindow, KeyKeptAndSavedLinesNameGemini)
{
    std::vector<std::string> saved;
    GeminiWindow window(loaded_defaults(), {}, {}, true, [&saved](const std::string& key) { saved.push_back(key); });
    QAbstractButton* settings_button = test::find_button(&window, QStringLiteral("Gemini設定"));
    ASSERT_NE(settings_button, nullptr);
    EXPECT_EQ(window.key_status_text(), QStringLiteral("設定済み"));

    for (const QString& key : { QString(), QStringLiteral("AIzaSecret") }) {
        test::when_modal_opens([key](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Gemini版の設定"));
            dialog->findChild<QLineEdit*>(QStringLiteral("apiKeyEdit"))->setText(key);
            test::find_button(dialog, QStringLiteral("保存"))->click();
        });
        settings_button->click();
    }
    EXPECT_EQ(saved, std::vector<std::string> { "AIzaSecret" });
    EXPECT_EQ(window.log_text(),
        QStringLiteral(
            "Gemini APIキーは変更しませんでした。\nGemini APIキーを設定しました。キーの内容は記録しません。"));
}

} // namespace
} // namespace brivane
