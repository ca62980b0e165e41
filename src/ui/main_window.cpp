#include "ui/main_window.h"

#include "gpt/instructions.h"
#include "ui/api_key_dialog.h"
#include "ui/prompt_editor_dialog.h"

#include <QFrame>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace brivane {

namespace {

// The voices in the order the window offers them.
constexpr std::array<const char*, 10> VOICE_CHOICES { "marin", "cedar", "alloy", "ash", "ballad", "coral", "echo",
    "sage", "shimmer", "verse" };

constexpr std::array<StatusLook, 7> STATUS_LOOKS { {
    { SessionState::connected, "準備できました", "AIとおしゃべりできます。ゲームを楽しんでください。", DOT_GREEN },
    { SessionState::connecting, "つないでいます…", "AIにつないでいます。少し待ってください。", DOT_AMBER },
    { SessionState::retrying, "つながり直しています…", "つながり直しています。少し待ってください。", DOT_AMBER },
    { SessionState::error, "うまくいきませんでした", "下の「動きの記録」を見て、設定を確認してください。", DOT_RED },
    { SessionState::budget, "料金の上限です", "この期間の上限に達したため、AIを止めました。", DOT_RED },
    { SessionState::stopping, "停止中…", "AIとの接続を片づけています。少し待ってください。", DOT_AMBER },
    { SessionState::disconnected, nullptr, "ゲームを開いたら「ゲームをはじめる」を押します。", DOT_GREY },
} };

ProviderWindowTexts gpt_texts()
{
    ProviderWindowTexts texts;
    texts.window_title = QStringLiteral("AI Brivane");
    texts.sidebar_caption = QStringLiteral("ゲームをしながら話せる相棒");
    texts.connection_caption = QStringLiteral("AIとの接続");
    texts.key_caption = QStringLiteral("APIキー");
    texts.cost_caption = QStringLiteral("料金の目安");
    texts.page_title = QStringLiteral("AI Brivane");
    texts.page_subtitle = QStringLiteral("ゲームをしながら、おしゃべりする相棒です。");
    texts.settings_button = QStringLiteral("設定");
    texts.settings_tooltip = QStringLiteral("APIキーなどの設定を開きます");
    texts.footer_note
        = QStringLiteral("音声はAIに送ります。画面は変わったときだけ送ります。料金の目安は左下に表示されます。");
    texts.guide_title = QStringLiteral("はじめに");
    texts.guide_subtitle = QStringLiteral("むずかしい設定は、あとで大丈夫です。この3つだけで始められます。");
    texts.guide_steps = { {
        { QStringLiteral("音を選ぶ"), QStringLiteral("マイクと聞く場所") },
        { QStringLiteral("ゲームを開く"), QStringLiteral("いつものゲームを起動") },
        { QStringLiteral("はじめるを押す"), QStringLiteral("AIとおしゃべり開始") },
    } };
    texts.budget_title = QStringLiteral("料金の上限");
    texts.budget_subtitle = QStringLiteral("選んだ期間の料金目安が上限に近づいたら知らせ、達したらAIを止めます。");
    texts.budget_note = QStringLiteral("このアプリの料金目安だけを数えます。80%で知らせ、100%で自動停止します。");
    texts.audio_subtitle = QStringLiteral("あなたの声とAIの声を、どこから聞くか決めます。");
    texts.ai_voice_check = QStringLiteral("AIの声を聞く");
    texts.screen_subtitle = QStringLiteral("ゲーム画面を見て、面白い時だけコメントします。");
    texts.screen_note = QStringLiteral("最初は初期設定のままで大丈夫です。画面が変わった時だけ送ります。");
    texts.log_title = QStringLiteral("動きの記録");
    texts.log_subtitle = QStringLiteral("つながったか、エラーがあるかをここで確認します。秘密のキーは記録しません。");
    texts.log_placeholder = QStringLiteral("ここに接続やエラーのメッセージが出ます");
    texts.log_minimum_height = 310;
    texts.log_takes_spare_height = true;
    texts.card_margins = QMargins(18, 17, 18, 18);
    texts.cards_stretch_horizontally = true;
    texts.assistant_name = QStringLiteral("AI");
    texts.key_kept_line = QStringLiteral("APIキーは変更しませんでした。");
    texts.key_no_saver_message = QStringLiteral("APIキーを保存する機能が準備できていません。");
    texts.key_save_failed_message
        = QStringLiteral("APIキーを保存できませんでした。アプリのフォルダへ書き込めるか確認してください。");
    texts.key_saved_line = QStringLiteral("APIキーを設定しました。キーの内容は記録しません。");
    texts.prompt_saved_line = QStringLiteral("話し方を保存しました。次にゲームをはじめる時から使われます。");
    texts.status = { .looks = STATUS_LOOKS, .stopped_text = "終わりました" };
    return texts;
}

} // namespace

MainWindow::MainWindow(const AppSettings& settings, std::vector<AudioDevice> devices, std::vector<MonitorInfo> monitors,
    bool api_key_configured, ApiKeySaver api_key_saver, QWidget* parent)
    : ProviderWindow(gpt_texts(), gpt_window_theme(), std::move(devices), std::move(monitors), api_key_configured,
        std::move(api_key_saver), parent)
    , m_settings(settings)
{
    _build_ui();
    _load_settings();
    _start_stats_timer();
    // A hotkey takes effect at once and is kept in the settings file.
    connect(this, &ProviderWindow::hotkeys_edited, this, [this] { emit settings_changed(collect_settings()); });
}

QFrame* MainWindow::_build_ai_card()
{
    auto [card, layout]
        = _card(QStringLiteral("AIの話し方"), QStringLiteral("最初はそのままでOK。相棒の性格や話す量を変えられます。"));
    m_model_edit = _line_edit("model_edit", gpt::DEFAULT_MODEL);
    _field(layout, QStringLiteral("使うAI（詳しい設定）"), m_model_edit);

    m_voice_combo = _combo("voice_combo");
    for (const char* voice : VOICE_CHOICES) {
        m_voice_combo->addItem(QString::fromLatin1(voice), QString::fromLatin1(voice));
    }
    _field(layout, QStringLiteral("AIの声"), m_voice_combo);
    _character_field(layout, gpt::CHARACTER_LABELS);

    m_speech_slider = _level_slider_field(layout, QStringLiteral("AIが話す量"), "speech_slider");
    m_roast_slider = _level_slider_field(layout, QStringLiteral("ツッコミの強さ"), "roast_slider");
    _proactive_row(layout, QStringLiteral("AIが自分から話す"));
    _proactive_limit_fields(
        layout, 20, QStringLiteral("AIが自分から話す回数"), QStringLiteral("AIが話した後の休み時間"));
    return card;
}

double MainWindow::_comment_frequency_from_slider(int level)
{
    return 60.0 - 0.45 * std::clamp(level, 0, 100);
}

void MainWindow::_level_changed(QSlider* slider, int value)
{
    if (slider == m_speech_slider) {
        _set_level_label(
            slider, interval_level_text(value, _comment_frequency_from_slider(value), QStringLiteral("ごと")));
        return;
    }
    ProviderWindow::_level_changed(slider, value);
}

void MainWindow::_load_settings()
{
    _set_combo_data(m_voice_combo, QString::fromStdString(m_settings.ai.voice));
    _load_common(m_settings);
}

AppSettings MainWindow::collect_settings()
{
    // The round trip through the file form clamps every carried-over value again.
    AppSettings settings = AppSettings::from_dict(m_settings.to_dict());
    _collect_common(
        settings, gpt::DEFAULT_MODEL, gpt::FALLBACK_CHARACTER_PRESET, &MainWindow::_comment_frequency_from_slider);
    const QString voice = _combo_text_data(m_voice_combo);
    settings.ai.voice = voice.isEmpty() ? std::string(gpt::DEFAULT_VOICE) : voice.toStdString();

    m_settings = settings;
    return settings;
}

void MainWindow::_emit_start()
{
    emit start_requested(collect_settings());
}

std::optional<std::optional<QString>> MainWindow::_ask_for_key()
{
    return _ask_with<ApiKeyDialog>();
}

void MainWindow::_edit_prompt()
{
    const std::optional<AppSettings> edited
        = _with_edited_prompt<PromptEditorDialog>(collect_settings(), gpt::DEFAULT_SYSTEM_PROMPT);
    if (!edited) {
        return;
    }
    m_settings = *edited;
    emit settings_changed(*edited);
    append_log(m_texts.prompt_saved_line, QStringLiteral("info"));
}

} // namespace brivane
