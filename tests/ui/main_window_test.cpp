#include "common/atomic_file.h"
#include "modal_helpers.h"
#include "ui/main_window.h"
#include "window_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <stdexcept>

namespace brivane {
namespace {

std::vector<AudioDevice> some_devices()
{
    return {
        { .id = "1", .name = "USB Mic", .kind = "input", .max_input_channels = 1 },
        { .id = "2", .name = "Speakers", .kind = "output", .max_output_channels = 2 },
        { .id = "3", .name = "Virtual Cable", .kind = "output", .max_output_channels = 2 },
        { .id = "3", .name = "Virtual Cable", .kind = "input", .max_input_channels = 2 },
    };
}

std::vector<MonitorInfo> two_monitors()
{
    return { { .index = 1, .name = "Monitor 1", .width = 1920, .height = 1080 },
        { .index = 2, .name = "Monitor 2", .width = 2560, .height = 1440 } };
}

using test::child;

// A record with a value other than the default in every field that has a control, each one a
// value the control can hold exactly.
AppSettings non_default_settings()
{
    AppSettings s;
    s.hotkeys = { .mute_toggle = "Ctrl+Shift+M", .push_to_talk = "F10", .look_now = "" };
    s.audio = { .microphone_device = "1",
        .monitor_output_device = "2",
        .obs_output_device = "3",
        .monitor_output_enabled = false,
        .obs_output_enabled = true,
        .monitor_volume = 0.29,
        .obs_volume = 0.58,
        .microphone_enabled = false,
        .ai_audio_enabled = false,
        .echo_cancellation = false };
    s.ai.model = "gpt-realtime";
    s.ai.voice = "verse";
    s.ai.character_preset = "hype_partner";
    s.ai.speech_level = 30;
    s.ai.comment_frequency = 60.0 - 0.45 * 30;
    s.ai.roast_intensity = 80;
    s.ai.proactive_enabled = false;
    s.ai.minimum_speech_interval = 22.5;
    s.ai.max_proactive_per_minute = 7;
    s.ai.system_prompt = "短く話して";
    s.ai.vad_mode = "semantic_vad";
    s.ai.reasoning_effort = "high";
    s.ai.max_output_tokens = 500;
    s.capture = { .enabled = false,
        .monitor_index = 2,
        .interval_seconds = 3.5,
        .change_threshold = 0.125,
        .max_long_edge = 1280,
        .jpeg_quality = 80,
        .max_image_items = 5 };
    s.pricing.audio_input_per_million = 12.5;
    s.pricing.image_token_estimate_per_frame = 900;
    s.budget = { .enabled = false, .period = "week", .period_hours = 12, .limit_usd = 3.25 };
    return s;
}

TEST(MainWindow, CollectingWithoutTouchingGivesTheLoadedSettingsBack)
{
    const AppSettings settings = non_default_settings();
    MainWindow window(settings, some_devices(), two_monitors());
    EXPECT_EQ(window.collect_settings(), settings);
    EXPECT_EQ(window.current_settings(), settings);
    EXPECT_EQ(window.slider_label_text("monitor_volume_slider"), QStringLiteral("29%"));
    EXPECT_EQ(window.slider_label_text("obs_volume_slider"), QStringLiteral("58%"));

    AppSettings fifty_seven = settings;
    fifty_seven.audio.monitor_volume = 0.57;
    MainWindow second(fifty_seven, some_devices(), two_monitors());
    EXPECT_EQ(child<QSlider>(second, "monitor_volume_slider")->value(), 57);
    EXPECT_DOUBLE_EQ(second.collect_settings().audio.monitor_volume, 0.57);
}

TEST(MainWindow, WithoutDevicesOrMonitorsEverythingFallsBackToDefaults)
{
    AppSettings settings = non_default_settings();
    MainWindow window(settings, {}, {});
    for (const char* name : { "microphone_combo", "monitor_combo", "obs_combo" }) {
        auto* combo = child<QComboBox>(window, name);
        ASSERT_EQ(combo->count(), 1) << name;
        EXPECT_EQ(combo->currentText(), QStringLiteral("標準（おまかせ）"));
    }
    EXPECT_EQ(child<QComboBox>(window, "monitor_screen_combo")->count(), 0);
    EXPECT_TRUE(child<QCheckBox>(window, "obs_output_check")->isChecked());

    const AppSettings collected = window.collect_settings();
    EXPECT_EQ(collected.audio.microphone_device, "");
    EXPECT_EQ(collected.audio.monitor_output_device, "");
    EXPECT_EQ(collected.audio.obs_output_device, "");
    EXPECT_FALSE(collected.audio.obs_output_enabled) << "the OBS output needs a device of its own";
    EXPECT_EQ(collected.capture.monitor_index, 0);
}

TEST(MainWindow, MissingDeviceAndMonitorSelectTheFirstEntry)
{
    AppSettings settings;
    settings.audio.microphone_device = "7"; // gone since the settings were saved
    settings.audio.monitor_output_device = "3";
    settings.capture.monitor_index = 9;
    MainWindow window(settings, some_devices(), two_monitors());

    auto* microphones = child<QComboBox>(window, "microphone_combo");
    ASSERT_EQ(microphones->count(), 3); // default entry and the two inputs, in list order
    EXPECT_EQ(microphones->itemText(1), QString::fromStdString(some_devices()[0].display_name()));
    EXPECT_EQ(child<QComboBox>(window, "monitor_combo")->count(), 3);

    const AppSettings collected = window.collect_settings();
    EXPECT_EQ(collected.audio.microphone_device, "");
    EXPECT_EQ(collected.audio.monitor_output_device, "3");
    EXPECT_EQ(collected.capture.monitor_index, 1);
}

TEST(MainWindow, BlankModelAndUnknownChoicesCollectAsDefaults)
{
    AppSettings settings;
    settings.ai.model = "gpt-x";
    settings.ai.voice = "nobody";
    MainWindow window(settings, {}, two_monitors());
    EXPECT_EQ(child<QComboBox>(window, "voice_combo")->currentText(), QStringLiteral("marin"));
    EXPECT_EQ(child<QComboBox>(window, "character_combo")->currentText(), QStringLiteral("ゲーム友達（少しツッコミ）"));

    for (const char* blank : { "", "   ", "\t " }) {
        child<QLineEdit>(window, "model_edit")->setText(QString::fromUtf8(blank));
        EXPECT_EQ(window.collect_settings().ai.model, "gpt-realtime-2.1-mini");
    }
    child<QLineEdit>(window, "model_edit")->setText(QStringLiteral("  gpt-realtime  "));
    EXPECT_EQ(window.collect_settings().ai.model, "gpt-realtime");
}

TEST(MainWindow, SpeechLabelShowsTheRoundedCommentInterval)
{
    const struct {
        int level;
        const char* label;
        double frequency;
    } cases[] = {
        { 50, "50 / 100 ・ 約38秒ごと", 37.5 },
        { 0, "0 / 100 ・ 約60秒ごと", 60.0 },
        { 100, "100 / 100 ・ 約15秒ごと", 15.0 },
        { 10, "10 / 100 ・ 約56秒ごと", 55.5 },
        { 30, "30 / 100 ・ 約46秒ごと", 46.5 },
    };
    for (const auto& c : cases) {
        AppSettings settings;
        settings.ai.speech_level = c.level;
        settings.ai.roast_intensity = 50; // equal to the slider's initial value
        MainWindow window(settings, {}, {});
        EXPECT_EQ(window.slider_label_text("speech_slider"), QString::fromUtf8(c.label));
        EXPECT_EQ(window.slider_label_text("roast_slider"), QStringLiteral("50 / 100"));
        EXPECT_DOUBLE_EQ(window.collect_settings().ai.comment_frequency, c.frequency);
    }
}

TEST(MainWindow, RunningLocksOnlyStartSettingsAndBudget)
{
    AppSettings settings;
    settings.budget.period = "hours";
    MainWindow window(settings, some_devices(), two_monitors());
    auto* start = child<QPushButton>(window, "startButton");
    auto* stop = child<QPushButton>(window, "stopButton");
    auto* settings_button = test::find_button(&window, QStringLiteral("設定"));
    auto* hours = child<QSpinBox>(window, "budget_hours_spin");
    auto* period = child<QComboBox>(window, "budget_period_combo");
    ASSERT_NE(settings_button, nullptr);

    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_TRUE(hours->isEnabled());
    period->setCurrentIndex(period->findData(QStringLiteral("day")));
    EXPECT_FALSE(hours->isEnabled());
    period->setCurrentIndex(period->findData(QStringLiteral("hours")));
    EXPECT_TRUE(hours->isEnabled());

    window.set_running(true);
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_FALSE(settings_button->isEnabled());
    for (const char* name :
        { "budget_enabled_check", "budget_period_combo", "budget_hours_spin", "budget_limit_spin" }) {
        EXPECT_FALSE(child<QWidget>(window, name)->isEnabled()) << name;
    }
    for (const char* name : { "microphone_combo", "mic_check", "monitor_volume_slider", "speech_slider", "model_edit",
             "screen_check", "capture_interval_spin" }) {
        EXPECT_TRUE(child<QWidget>(window, name)->isEnabled()) << name;
    }

    window.set_running(false);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_TRUE(hours->isEnabled());
}

TEST(MainWindow, StartAndStopButtonsOrderStateAndSignals)
{
    MainWindow window(AppSettings {}, {}, {});
    std::vector<std::pair<std::string, bool>> seen; // signal, running state when it arrived
    QObject::connect(&window, &MainWindow::start_requested,
        [&](const AppSettings& s) { seen.emplace_back("start:" + s.ai.model, window.is_running()); });
    QObject::connect(&window, &MainWindow::stop_requested, [&] { seen.emplace_back("stop", window.is_running()); });

    child<QLineEdit>(window, "model_edit")->setText(QStringLiteral("gpt-realtime"));
    child<QPushButton>(window, "startButton")->click();
    child<QPushButton>(window, "stopButton")->click();
    const std::vector<std::pair<std::string, bool>> expected { { "start:gpt-realtime", true }, { "stop", true } };
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(window.is_running());

    // Closing emits a stop request even while idle.
    window.close();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back().first, "stop");
}

TEST(MainWindow, LiveControlsEmitAtOnceWhetherOrNotRunning)
{
    MainWindow window(AppSettings {}, {}, {});
    QSignalSpy microphone(&window, &MainWindow::microphone_toggled);
    QSignalSpy ai_audio(&window, &MainWindow::ai_audio_toggled);
    QSignalSpy echo(&window, &MainWindow::echo_cancellation_toggled);
    QSignalSpy volume(&window, &MainWindow::output_volume_changed);

    child<QCheckBox>(window, "mic_check")->setChecked(false);
    child<QCheckBox>(window, "ai_audio_check")->setChecked(false);
    child<QCheckBox>(window, "echo_check")->setChecked(false);
    child<QSlider>(window, "monitor_volume_slider")->setValue(42);
    child<QSlider>(window, "obs_volume_slider")->setValue(7);

    ASSERT_EQ(microphone.size(), 1);
    EXPECT_FALSE(microphone[0][0].toBool());
    ASSERT_EQ(ai_audio.size(), 1);
    ASSERT_EQ(echo.size(), 1);
    EXPECT_FALSE(echo[0][0].toBool());
    ASSERT_EQ(volume.size(), 2);
    EXPECT_EQ(volume[0][0].value<AudioOutput>(), AudioOutput::monitor);
    EXPECT_DOUBLE_EQ(volume[0][1].toDouble(), 0.42);
    EXPECT_EQ(volume[1][0].value<AudioOutput>(), AudioOutput::obs);
    EXPECT_DOUBLE_EQ(volume[1][1].toDouble(), 0.07);
    EXPECT_EQ(window.slider_label_text("monitor_volume_slider"), QStringLiteral("42%"));
}

TEST(MainWindow, StatusTable)
{
    const QString idle_detail = QStringLiteral("ゲームを開いたら「ゲームをはじめる」を押します。");
    const QString error_detail = QStringLiteral("下の「動きの記録」を見て、設定を確認してください。");
    constexpr auto connected = SessionState::connected;
    constexpr auto error = SessionState::error;
    constexpr auto plain = ReportKind::plain;
    const test::StatusCase cases[] = {
        { "Live", connected, plain, false, "準備できました", "AIとおしゃべりできます。ゲームを楽しんでください。",
            test::GREEN, true },
        { "Connecting", SessionState::connecting, plain, true, "つないでいます…",
            "AIにつないでいます。少し待ってください。", test::AMBER, true },
        { "Retry in 4s", SessionState::retrying, plain, true, "つながり直しています…",
            "つながり直しています。少し待ってください。", test::AMBER, true },
        // After the player's Stop, until the services have been let go.
        { "Stopping…", SessionState::stopping, plain, false, "停止中…",
            "AIとの接続を片づけています。少し待ってください。", test::AMBER, false },
        { "Stopped", SessionState::disconnected, ReportKind::stopped, true, "終わりました", idle_detail, test::GREY,
            true },
        { "Socket closed (1006)", SessionState::disconnected, plain, true, "Socket closed (1006)", idle_detail,
            test::GREY, true },
        { "Connection stopped", error, plain, true, "うまくいきませんでした", error_detail, test::RED, true },
        { "API key missing", error, ReportKind::refused, true, "うまくいきませんでした", error_detail, test::RED,
            false },
        // What ends the session is the kind, never the words.
        { "Invalid API KEY provided: model_not_found, 認証, settings save failed", error, plain, true,
            "うまくいきませんでした", error_detail, test::RED, true },
        { "Realtime イベントを読めません: last read: '\"transcript\":\"my api key\\q'", error, ReportKind::unreadable,
            true, "うまくいきませんでした", error_detail, test::RED, true },
        { "Budget reached", SessionState::budget, plain, true, "料金の上限です",
            "この期間の上限に達したため、AIを止めました。", test::RED, false },
    };
    for (const auto& c : cases) {
        MainWindow window(AppSettings {}, {}, {});
        test::expect_status_case(window, c);
    }
}

TEST(MainWindow, StatisticsDisplayAndTimer)
{
    MainWindow window(AppSettings {}, {}, {});
    EXPECT_EQ(window.session_clock_text(), QStringLiteral("00:00:00"));
    EXPECT_EQ(window.budget_status_text(), QStringLiteral("この期間の使用額（目安）：$0.000 / $0.50"));

    window.set_stats({ { "session_seconds", 125.9 }, { "images_sent", 12 }, { "ai_utterances", 4 },
        { "user_utterances", 9 }, { "estimated_cost_usd", 0.0004 }, { "budget_enabled", true },
        { "budget_period", "hours" }, { "budget_period_hours", 3 }, { "budget_used_usd", 0.42 },
        { "budget_limit_usd", 0.5 }, { "budget_warning", true }, { "proactive_last_minute", 2 } });
    EXPECT_EQ(window.session_clock_text(), QStringLiteral("00:02:05"));
    const std::array<QString, 4> expected { "12", "4", "9", "$0.000" };
    EXPECT_EQ(window.stat_texts(), expected);
    EXPECT_EQ(window.budget_status_text(), QStringLiteral("3時間の使用額（目安）：$0.420 / $0.50（もうすぐ上限です）"));

    // A partial dictionary never fails: missing keys take their defaults.
    window.set_stats({ { "session_seconds", 360000.0 } });
    EXPECT_EQ(window.session_clock_text(), QStringLiteral("100:00:00"));
    const std::array<QString, 4> zeros { "0", "0", "0", "$0.000" };
    EXPECT_EQ(window.stat_texts(), zeros);
    EXPECT_EQ(window.budget_status_text(), QStringLiteral("料金の上限はオフです"));

    QSignalSpy requests(&window, &MainWindow::stats_requested);
    EXPECT_TRUE(requests.wait(3000)) << "the window asks for statistics once a second while idle";
}

TEST(MainWindow, LogKeepsTheNewest500LinesAndTranscriptShowsTheSpeaker)
{
    MainWindow window(AppSettings {}, {}, {});
    for (int i = 1; i <= 501; ++i) {
        window.append_log(
            QStringLiteral("line %1").arg(i), i % 2 == 0 ? QStringLiteral("warning") : QStringLiteral("info"));
    }
    EXPECT_EQ(window.log_line_count(), 500);
    EXPECT_TRUE(window.log_text().startsWith(QStringLiteral("line 2\n")));
    EXPECT_TRUE(window.log_text().endsWith(QStringLiteral("line 501")));
    EXPECT_FALSE(window.log_text().contains(QStringLiteral("warning")));

    test::find_button(&window, QStringLiteral("記録を消す"))->click();
    EXPECT_EQ(window.log_line_count(), 0);

    EXPECT_EQ(window.last_transcript_text(), QStringLiteral("まだ会話していません"));
    window.set_transcript(TranscriptRole::assistant, QStringLiteral("ナイス！"));
    EXPECT_EQ(window.last_transcript_text(), QStringLiteral("AI  ナイス！"));
    window.set_transcript(TranscriptRole::user, QStringLiteral("回復して"));
    EXPECT_EQ(window.last_transcript_text(), QStringLiteral("あなた  回復して"));

    // What others say is shown as it is, never as markup.
    window.set_transcript(TranscriptRole::assistant, QStringLiteral("<b>太字</b><img src='x'>"));
    EXPECT_EQ(window.last_transcript_text(), QStringLiteral("AI  <b>太字</b><img src='x'>"));
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }

    window.set_input_level(0.999);
    EXPECT_EQ(window.input_meter_value(), 99);
    window.set_input_level(1.7);
    EXPECT_EQ(window.input_meter_value(), 100);
    window.set_input_level(-0.2);
    EXPECT_EQ(window.input_meter_value(), 0);
}

// Types `key` into the next key dialog and saves it; then accepts the message box that follows,
// when `box` is given.
void type_key_and_save(const QString& key, test::SeenBox* box = nullptr)
{
    test::when_modal_opens([key, box](QWidget* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("apiKeyEdit"))->setText(key);
        test::find_button(dialog, QStringLiteral("保存"))->click();
        if (box != nullptr) {
            test::accept_next_message_box(*box);
        }
    });
}

TEST(MainWindow, KeyDialogOutcomes)
{
    const QString settings_text = QStringLiteral("設定");
    {
        // Saved: the saver gets the trimmed key, the status turns green, the key is not logged.
        std::vector<std::string> saved;
        MainWindow window(AppSettings {}, {}, {}, false, [&saved](const std::string& key) { saved.push_back(key); });
        EXPECT_EQ(window.key_status_text(), QStringLiteral("未設定"));
        type_key_and_save(QStringLiteral(" sk-secret-1 "));
        test::find_button(&window, settings_text)->click();
        EXPECT_EQ(saved, std::vector<std::string> { "sk-secret-1" });
        EXPECT_EQ(window.key_status_text(), QStringLiteral("設定済み"));
        EXPECT_EQ(window.log_text(), QStringLiteral("APIキーを設定しました。キーの内容は記録しません。"));
    }
    {
        // Kept: configured and an empty field.
        bool called = false;
        MainWindow window(AppSettings {}, {}, {}, true, [&called](const std::string&) { called = true; });
        type_key_and_save(QString());
        test::find_button(&window, settings_text)->click();
        EXPECT_FALSE(called);
        EXPECT_EQ(window.log_text(), QStringLiteral("APIキーは変更しませんでした。"));
    }
    {
        // Cancelled: nothing happens.
        MainWindow window(AppSettings {}, {}, {}, false, [](const std::string&) { FAIL(); });
        test::when_modal_opens(
            [](QWidget* dialog) { test::find_button(dialog, QStringLiteral("キャンセル"))->click(); });
        test::find_button(&window, settings_text)->click();
        EXPECT_EQ(window.log_line_count(), 0);
    }
    {
        // No saver.
        MainWindow window(AppSettings {}, {}, {});
        test::SeenBox box;
        type_key_and_save(QStringLiteral("sk-secret-2"), &box);
        test::find_button(&window, settings_text)->click();
        EXPECT_TRUE(box.shown);
        EXPECT_EQ(box.title, QStringLiteral("設定できません"));
        EXPECT_EQ(box.text, QStringLiteral("APIキーを保存する機能が準備できていません。"));
        EXPECT_EQ(window.key_status_text(), QStringLiteral("未設定"));
    }
    for (const bool file_error : { true, false }) {
        // The saver fails: a warning without the reason (which could quote the key).
        MainWindow window(AppSettings {}, {}, {}, false, [file_error](const std::string& key) {
            if (file_error) {
                throw FileError("cannot write " + key);
            }
            throw std::invalid_argument("bad key " + key);
        });
        test::SeenBox box;
        type_key_and_save(QStringLiteral("sk-secret-3"), &box);
        test::find_button(&window, settings_text)->click();
        EXPECT_TRUE(box.shown);
        EXPECT_EQ(box.text,
            QStringLiteral("APIキーを保存できませんでした。アプリのフォルダへ書き込めるか確認してください。"));
        EXPECT_FALSE(box.text.contains(QStringLiteral("secret")));
        EXPECT_EQ(window.key_status_text(), QStringLiteral("未設定"));
        EXPECT_FALSE(window.log_text().contains(QStringLiteral("secret")));
    }
}

TEST(MainWindow, PromptEditorSavesOnlyAcceptedNonEmptyTextCutTo16000Characters)
{
    AppSettings settings;
    settings.ai.system_prompt = "";
    MainWindow window(settings, {}, {});
    QSignalSpy changed(&window, &MainWindow::settings_changed);
    QAbstractButton* prompt_button = test::find_button(&window, QStringLiteral("話し方をくわしく変える"));
    ASSERT_NE(prompt_button, nullptr);

    auto edit_prompt = [&](const QString& text, const QString& button, QString* shown = nullptr) {
        test::when_modal_opens([text, button, shown](QWidget* dialog) {
            auto* editor = dialog->findChild<QPlainTextEdit*>(QStringLiteral("promptEdit"));
            if (shown != nullptr) {
                *shown = editor->toPlainText();
            }
            editor->setPlainText(text);
            test::find_button(dialog, button)->click();
        });
        prompt_button->click();
    };

    // An empty prompt opens with the default text; saved blank, nothing happens.
    QString shown;
    edit_prompt(QStringLiteral("   "), QStringLiteral("保存"), &shown);
    EXPECT_EQ(shown.toStdString(), std::string(gpt::DEFAULT_SYSTEM_PROMPT));
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(window.log_line_count(), 0);

    edit_prompt(QStringLiteral("ignored"), QStringLiteral("キャンセル"));
    EXPECT_EQ(changed.size(), 0);

    // 16001 characters of which one is a two-byte character: cut by characters, not bytes.
    const QString long_prompt = QStringLiteral("é") + QString(16000, QChar('a'));
    child<QSlider>(window, "roast_slider")->setValue(70);
    edit_prompt(long_prompt, QStringLiteral("保存"));
    ASSERT_EQ(changed.size(), 1);
    const auto sent = changed[0][0].value<AppSettings>();
    EXPECT_EQ(QString::fromStdString(sent.ai.system_prompt), long_prompt.left(16000));
    EXPECT_EQ(sent.ai.roast_intensity, 70) << "a saved prompt carries every current control value";
    EXPECT_EQ(window.current_settings(), sent);
    EXPECT_EQ(window.log_text(), QStringLiteral("話し方を保存しました。次にゲームをはじめる時から使われます。"));
}

TEST(MainWindow, LookNowAndTheSubtitleControls)
{
    MainWindow window(AppSettings {}, {}, {});
    auto* look_now = child<QPushButton>(window, "lookNowButton");
    QSignalSpy looks(&window, &MainWindow::look_now_requested);
    EXPECT_FALSE(look_now->isEnabled()) << "no session: nothing to look with";
    window.set_running(true);
    ASSERT_TRUE(look_now->isEnabled());
    look_now->click();
    EXPECT_EQ(looks.count(), 1);
    window.set_running(false);
    EXPECT_FALSE(look_now->isEnabled());

    // The switch asks; the state shown is what the program reports back.
    QSignalSpy toggles(&window, &MainWindow::subtitles_toggled);
    auto* check = child<QCheckBox>(window, "subtitle_check");
    EXPECT_EQ(check->text(), QStringLiteral("字幕を配信に出す"));
    check->click();
    ASSERT_EQ(toggles.count(), 1);
    EXPECT_TRUE(toggles.at(0).at(0).toBool());
    window.set_subtitle_state(false, QStringLiteral("http://127.0.0.1:18000/"), QStringLiteral("ポートは使用中"));
    EXPECT_FALSE(check->isChecked());
    EXPECT_EQ(toggles.count(), 1) << "showing the state is no new request";
    EXPECT_EQ(child<QLineEdit>(window, "subtitle_address")->text(), QStringLiteral("http://127.0.0.1:18000/"));
    EXPECT_EQ(child<QLabel>(window, "subtitleProblem")->text(), QStringLiteral("ポートは使用中"));
    window.set_subtitle_state(true, QStringLiteral("http://127.0.0.1:18000/"), QString());
    EXPECT_TRUE(check->isChecked());
    EXPECT_TRUE(child<QLabel>(window, "subtitleProblem")->isHidden());
}

} // namespace
} // namespace brivane
