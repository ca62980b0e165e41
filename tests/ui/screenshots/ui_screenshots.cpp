// Renders the program's screens with sample content into PNG files, for looking at the layout:
//   ui_screenshots <output folder> [folder for the full, unscrolled content of both pages]
// Runs on whatever Qt platform is current (the screenshot script starts an X server).
#include "gemini/gemini_instructions.h"
#include "session/memory_book.h"
#include "ui/api_key_dialog.h"
#include "ui/app_shell_window.h"
#include "ui/chat_card.h"
#include "ui/gemini_api_key_dialog.h"
#include "ui/gemini_prompt_editor_dialog.h"
#include "ui/gemini_window.h"
#include "ui/key_capture_edit.h"
#include "ui/main_window.h"
#include "ui/memories_card.h"
#include "ui/prompt_editor_dialog.h"
#include "ui/ui_fonts.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFont>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

using namespace brivane;

std::vector<AudioDevice> sample_devices()
{
    return {
        { .id = "1", .name = "USB マイク", .kind = "input", .max_input_channels = 1 },
        { .id = "2", .name = "スピーカー (Realtek)", .kind = "output", .max_output_channels = 2 },
        { .id = "3", .name = "CABLE Input (VB-Audio)", .kind = "output", .max_output_channels = 2 },
    };
}

std::vector<MonitorInfo> sample_monitors()
{
    return { { .index = 1, .name = "Monitor 1", .width = 1920, .height = 1080 } };
}

QVariantMap sample_stats()
{
    return { { "session_seconds", 754.2 }, { "images_sent", 18 }, { "ai_utterances", 7 }, { "user_utterances", 11 },
        { "estimated_cost_usd", 0.0473 }, { "budget_enabled", true }, { "budget_period", "day" },
        { "budget_used_usd", 0.1842 }, { "budget_limit_usd", 0.5 } };
}

void settle()
{
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
    }
}

bool save(QWidget* widget, const QString& folder, const char* name)
{
    settle();
    const QString path = QDir(folder).filePath(QString::fromLatin1(name));
    const bool ok = widget->grab().save(path, "PNG", 0); // smallest files
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui_screenshots <output folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    QApplication::setFont(QFont(text_font_family(), QApplication::font().pointSize()));

    AppSettings gpt_settings;
    gpt_settings.hotkeys.mute_toggle = "Ctrl+Shift+M";
    gpt_settings.hotkeys.look_now = "F11";
    GeminiSettings gemini_settings = GeminiSettings::from_dict(Json::object());
    auto* gpt_window = new MainWindow(gpt_settings, sample_devices(), sample_monitors(), true);
    auto* gemini_window = new GeminiWindow(gemini_settings, sample_devices(), sample_monitors(), false);
    AppShellWindow shell(gpt_window, gemini_window, {}, {});
    shell.resize(1320, 920);

    gpt_window->append_log(QStringLiteral("準備できました。ゲームを開いて「ゲームをはじめる」を押してください。"));
    gpt_window->append_log(QStringLiteral("21:04:12  OpenAI Realtimeに接続しました"));
    gpt_window->set_status(QStringLiteral("Live"), SessionState::connected, ReportKind::plain);
    gpt_window->set_stats(sample_stats());
    gpt_window->set_transcript(
        TranscriptRole::assistant, QStringLiteral("いや今のは完全に自分から突っ込んでますよ（笑）"));
    gpt_window->set_input_level(0.42);
    gpt_window->set_running(true);
    gpt_window->set_subtitle_state(true, QStringLiteral("http://127.0.0.1:17645/"), QString());
    gemini_window->set_subtitle_state(true, QStringLiteral("http://127.0.0.1:17645/"),
        QStringLiteral(
            "字幕ページを開けません（ポート17645は使用中かもしれません）: The bound address is already in use"));

    const QStringList chat_lines {
        QStringLiteral("ゆうき: そのボス強いよ、盾持っていこう"),
        QStringLiteral("Aki_99: ナイス回避！"),
        QStringLiteral("（AIに渡さない）Spambot: free followers at spam.tv"),
        QStringLiteral("moonlight: 次どこ行くの？"),
        QStringLiteral("（AIに渡さない）Nightbot: !discord"),
    };
    gpt_window->chat_card()->set_state(
        true, QStringLiteral("my_channel"), QStringLiteral("#my_channel のチャットを読んでいます"), chat_lines);
    gemini_window->chat_card()->set_state(
        true, QStringLiteral("my_channel"), QStringLiteral("切断されました。4秒後につなぎ直します"), chat_lines);

    // Sample memory books in a folder of their own, gone when the program ends.
    QTemporaryDir memories_folder;
    for (auto [window, stack] :
        { std::pair<ProviderWindow*, const char*> { gpt_window, "gpt" }, { gemini_window, "gemini" } }) {
        auto book = std::make_shared<MemoryBook>(
            std::filesystem::path(memories_folder.path().toStdString()) / stack / "memories.json");
        (void)book->add({ .date = "2026-11-28",
            .game = "Elden Ring",
            .text = "マレニアに30回以上挑戦中。盾より回避が好きで、負けても笑って再挑戦する。" });
        (void)book->add({ .date = "2026-11-30",
            .game = "Elden Ring",
            .text = "「今日こそ勝つ」が口癖。視聴者のゆうきさんとよく掛け合いをする。" });
        (void)book->add({ .date = "2026-12-01", .text = "名前はケン", .source = MemorySource::player });
        (void)book->add(
            { .date = "2026-12-01", .text = "エルデンリングのネタバレはしない", .source = MemorySource::player });
        window->memories_card()->set_book(std::move(book));
    }

    gemini_window->append_log(
        QStringLiteral("Gemini版の準備ができました。右上の「Gemini設定」からキーを入れてください。"
                       "マイクがない時は「マイクを使う」をオフにし、文字入力を使えます。"));
    gemini_window->append_log(
        QStringLiteral("Gemini版のAPIキーがありません。Gemini版の右上「Gemini設定」を押して入力してください。"));
    gemini_window->set_stats(sample_stats());

    shell.show();
    bool ok = save(&shell, folder, "gpt_page.png");

    // The audio card with the streaming controls (voice and subtitles for OBS).
    ok = save(gpt_window->findChild<QCheckBox*>(QStringLiteral("subtitle_check"))->parentWidget(), folder,
             "gpt_obs_area.png")
        && ok;

    // The hotkey rows, one of them waiting for a key.
    auto* talk_key = gpt_window->findChild<KeyCaptureEdit*>(QStringLiteral("talkKeyEdit"));
    talk_key->setFocus();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), talk_key->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(talk_key, &press);
    ok = save(talk_key->parentWidget(), folder, "gpt_hotkeys_area.png") && ok;
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(talk_key, &escape);
    ok = save(gpt_window->chat_card()->parentWidget(), folder, "gpt_chat_card.png") && ok;
    ok = save(gpt_window->memories_card()->parentWidget(), folder, "gpt_memories_card.png") && ok;

    shell.findChild<QPushButton*>(QStringLiteral("providerButtonGemini"))->click();
    ok = save(&shell, folder, "gemini_page.png") && ok;
    ok = save(gemini_window->findChild<QCheckBox*>(QStringLiteral("subtitle_check"))->parentWidget(), folder,
             "gemini_obs_area.png")
        && ok;
    ok = save(gemini_window->memories_card()->parentWidget(), folder, "gemini_memories_card.png") && ok;

    if (argc >= 3) {
        const QString full_folder = QString::fromLocal8Bit(argv[2]);
        QDir().mkpath(full_folder);
        for (auto [window, name] : { std::pair<QWidget*, const char*> { gpt_window, "gpt_content_full.png" },
                 { gemini_window, "gemini_content_full.png" } }) {
            auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("contentScroll"));
            ok = save(scroll->widget(), full_folder, name) && ok;
        }
    }
    {
        ApiKeyDialog dialog(true, gpt_window);
        dialog.show();
        ok = save(&dialog, folder, "gpt_key_dialog.png") && ok;
    }
    {
        GeminiApiKeyDialog dialog(false, gemini_window);
        dialog.show();
        ok = save(&dialog, folder, "gemini_key_dialog.png") && ok;
    }
    {
        PromptEditorDialog dialog(QString::fromUtf8(gpt::DEFAULT_SYSTEM_PROMPT.data(),
                                      static_cast<qsizetype>(gpt::DEFAULT_SYSTEM_PROMPT.size())),
            gpt_window);
        dialog.show();
        ok = save(&dialog, folder, "gpt_prompt_dialog.png") && ok;
    }
    {
        GeminiPromptEditorDialog dialog(QString::fromUtf8(gemini::GEMINI_DEFAULT_SYSTEM_PROMPT.data(),
                                            static_cast<qsizetype>(gemini::GEMINI_DEFAULT_SYSTEM_PROMPT.size())),
            gemini_window);
        dialog.show();
        ok = save(&dialog, folder, "gemini_prompt_dialog.png") && ok;
    }
    return ok ? 0 : 1;
}
