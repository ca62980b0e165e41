/*
 * Builds the Gemini screen on top of ProviderWindow by handing it Gemini texts, a status table and
 * a theme. It then overrides the AI card, adds a typed-message card, and overrides level labels,
 * start, prompt editing and key entry. m_settings is the window's copy of the settings: loaded
 * into the widgets once at construction and replaced by each collect_settings() call, so
 * current_settings() holds the last collected or saved values. m_connected follows set_status()
 * and is cleared when a session stops; together with m_running it decides whether typed messages
 * can be sent.
 */
#include "ui/gemini_window.h"

#include "gemini/gemini_instructions.h"
#include "ui/gemini_api_key_dialog.h"
#include "ui/gemini_prompt_editor_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace brivane {

namespace {

// Each listed session state gets a title, a detail line and a dot colour.
constexpr std::array<StatusLook, 7> STATUS_LOOKS { {
    { SessionState::connected, "準備できました", "Geminiとおしゃべりできます。ゲームを楽しんでください。", DOT_GREEN },
    { SessionState::connecting, "つないでいます…", "Geminiにつないでいます。少し待ってください。", DOT_AMBER },
    { SessionState::retrying, "つながり直しています…", "Geminiにつながり直しています。少し待ってください。",
        DOT_AMBER },
    { SessionState::error, "うまくいきませんでした", "下の「Geminiの動きの記録」を見て、設定を確認してください。",
        DOT_RED },
    { SessionState::budget, "料金の上限です", "この期間の上限に達したため、Geminiを止めました。", DOT_RED },
    { SessionState::stopping, "停止中…", "Geminiとの接続を片づけています。少し待ってください。", DOT_AMBER },
    { SessionState::disconnected, "まだ始まっていません", "ゲームを開いたら「ゲームをはじめる」を押します。",
        DOT_GREY },
} };

// Holds every caption, note and message in the Gemini wording, plus the log height, card margins,
// stretch setting and status table the base window is given.
ProviderWindowTexts gemini_texts()
{
    ProviderWindowTexts texts;
    texts.window_title = QStringLiteral("Gemini版 - AI Brivane");
    texts.sidebar_caption = QStringLiteral("Gemini版・テスト中");
    texts.connection_caption = QStringLiteral("Geminiとの接続");
    texts.key_caption = QStringLiteral("Gemini APIキー");
    texts.cost_caption = QStringLiteral("接続中の料金目安");
    texts.page_title = QStringLiteral("Gemini版");
    texts.page_subtitle = QStringLiteral("Geminiとゲーム画面を見ながら、おしゃべりする相棒です。");
    texts.preview_badge = QStringLiteral("Gemini Live テスト版");
    texts.settings_button = QStringLiteral("Gemini設定");
    texts.settings_tooltip = QStringLiteral("Gemini APIキーなどの設定を開きます");
    texts.footer_note
        = QStringLiteral("Gemini版はGPT版と別の設定・APIキーを使います。音声と画面はGeminiへ送信されます。");
    texts.guide_title = QStringLiteral("Gemini版のはじめ方");
    texts.guide_subtitle = QStringLiteral("まずはこの3つだけでテストできます。");
    texts.guide_steps = { {
        { QStringLiteral("Geminiキーを入れる"), QStringLiteral("右上のGemini設定") },
        { QStringLiteral("ゲームを開く"), QStringLiteral("いつものゲームを起動") },
        { QStringLiteral("はじめるを押す"), QStringLiteral("Geminiとおしゃべり開始") },
    } };
    texts.budget_title = QStringLiteral("Geminiの料金上限");
    texts.budget_subtitle = QStringLiteral("選んだ期間の料金目安が上限に達したらGeminiを止めます。");
    texts.budget_note
        = QStringLiteral("Geminiの実際の請求額ではなく、このアプリの推定値です。無料枠でも上限をオンにできます。");
    texts.audio_subtitle = QStringLiteral("Geminiの声をどこから聞くか決めます。");
    texts.ai_voice_check = QStringLiteral("Geminiの声を聞く");
    texts.screen_subtitle = QStringLiteral("ゲーム画面を定期的に確認し、面白い時だけGeminiがコメントします。");
    texts.screen_note = QStringLiteral(
        "「画面を見て自分から話す」がオンなら、画面に大きな変化がなくても、設定した間隔で相棒が画面を確認します。"
        "最初は初期設定で大丈夫です。");
    texts.log_title = QStringLiteral("Geminiの動きの記録");
    texts.log_subtitle = QStringLiteral("接続や会話の確認に使います。APIキーの中身は記録しません。");
    texts.log_placeholder = QString();
    texts.log_minimum_height = 250;
    texts.log_takes_spare_height = false;
    texts.card_margins = QMargins(18, 16, 18, 16);
    texts.cards_stretch_horizontally = false;
    texts.assistant_name = QStringLiteral("Gemini");
    texts.key_kept_line = QStringLiteral("Gemini APIキーは変更しませんでした。");
    texts.key_no_saver_message = QStringLiteral("Gemini APIキーを保存する機能が準備できていません。");
    texts.key_save_failed_message
        = QStringLiteral("Gemini APIキーを保存できませんでした。アプリのフォルダへ書き込めるか確認してください。");
    texts.key_saved_line = QStringLiteral("Gemini APIキーを設定しました。キーの内容は記録しません。");
    texts.prompt_saved_line = QStringLiteral("Geminiの話し方を保存しました。次にゲームをはじめる時から使われます。");
    texts.status = { .looks = STATUS_LOOKS, .disconnected_means_idle = true };
    return texts;
}

} // namespace

GeminiWindow::GeminiWindow(const GeminiSettings& settings, std::vector<AudioDevice> devices,
    std::vector<MonitorInfo> monitors, bool api_key_configured, ApiKeySaver api_key_saver, QWidget* parent)
    : ProviderWindow(gemini_texts(), gemini_window_theme(), std::move(devices), std::move(monitors), api_key_configured,
        std::move(api_key_saver), parent)
    , m_settings(settings)
{
    setObjectName(QStringLiteral("geminiWindow"));
    // The order matters: _build_ui creates the fields that _load_settings writes into, and the
    // stats timer starts only after both are done.
    _build_ui();
    _load_settings();
    _start_stats_timer();
    // A hotkey takes effect at once and is kept in the settings file.
    connect(this, &ProviderWindow::hotkeys_edited, this, [this] { emit settings_changed(collect_settings()); });
}

QFrame* GeminiWindow::_build_ai_card()
{
    auto [card, layout] = _card(
        QStringLiteral("Geminiの話し方"), QStringLiteral("ゲーム画面を見て、Geminiが自分から話す方法を設定します。"));
    // The model and voice are free-text fields seeded with the Gemini defaults.
    m_model_edit = _line_edit("model_edit", gemini::GEMINI_DEFAULT_MODEL);
    _field(layout, QStringLiteral("使うGeminiモデル"), m_model_edit);

    m_voice_edit = _line_edit("voice_edit", gemini::GEMINI_DEFAULT_VOICE);
    m_voice_edit->setToolTip(QStringLiteral("Gemini Liveの声の名前。最初はKoreのままで大丈夫です。"));
    _field(layout, QStringLiteral("Geminiの声"), m_voice_edit);
    _character_field(layout, gemini::CHARACTER_LABELS);

    m_speech_slider = _level_slider_field(layout, QStringLiteral("自分から話す頻度"), "speech_slider");
    m_length_slider = _level_slider_field(layout, QStringLiteral("1回に話す長さ（短いほど短文）"), "length_slider");
    m_roast_slider = _level_slider_field(layout, QStringLiteral("ユーモアの強さ"), "roast_slider");
    _proactive_row(layout, QStringLiteral("画面を見て自分から話す"));
    _proactive_limit_fields(
        layout, 60, QStringLiteral("自分から話す回数（上限）"), QStringLiteral("話した後の休み時間（最短）"));
    layout->addWidget(
        _note(QStringLiteral("もっと話してほしい時は、頻度・1分の上限を上げ、休み時間を短くします。短い設定では一言～1"
                             "文、長い設定でも2～3文が目安です。"
                             "長さを上げると、見えたことだけでなく「だから何が変わるか」まで話しやすくなります。"
                             "ユーモアは悪口ではなく、ゲームの出来事を楽しく言い換える強さです。")));
    return card;
}

QFrame* GeminiWindow::_build_extra_card()
{
    auto [card, layout] = _card(QStringLiteral("マイクなしで話しかける"),
        QStringLiteral("マイクがない時は、文字を入力してGeminiに質問できます。"));
    auto* caption = _caption_label(QStringLiteral("Geminiに送るメッセージ"), "fieldLabel");
    layout->addWidget(caption);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_text_input = new QLineEdit;
    m_text_input->setObjectName(QStringLiteral("text_input"));
    m_text_input->setMinimumHeight(42);
    m_text_input->setPlaceholderText(QStringLiteral("例：いまの場面を一言でコメントして"));
    m_text_input->setAccessibleName(QStringLiteral("Geminiに送るメッセージ"));
    caption->setBuddy(m_text_input);
    m_text_send_button = new QPushButton(QStringLiteral("送る"));
    m_text_send_button->setObjectName(QStringLiteral("text_send_button"));
    m_text_send_button->setMinimumSize(88, 42);
    m_text_send_button->setToolTip(QStringLiteral("入力した文字をGeminiへ送ります"));
    connect(m_text_input, &QLineEdit::returnPressed, this, &GeminiWindow::_send_text);
    connect(m_text_send_button, &QPushButton::clicked, this, &GeminiWindow::_send_text);
    row->addWidget(m_text_input, 1);
    row->addWidget(m_text_send_button);
    layout->addLayout(row);
    layout->addWidget(_note(QStringLiteral("Geminiにつながった後に使えます。送るたびにGemini APIを使います。")));
    _update_text_input_state();
    return card;
}

void GeminiWindow::_level_changed(QSlider* slider, int value)
{
    // The speech slider shows the seconds between comments for its level, rounded half to even.
    // For example, if comment_frequency_for_level gives 12.5 for level 40, the label reads "40 /
    // 100 ・ 約12秒間隔".
    if (slider == m_speech_slider) {
        _set_level_label(
            slider, interval_level_text(value, gemini::comment_frequency_for_level(value), QStringLiteral("間隔")));
    } else if (slider == m_length_slider) {
        // For example, level 30 gives "30 / 100 ・ 1文".
        _set_level_label(slider, plain_level_text(value) + QStringLiteral(" ・ ") + response_length_description(value));
    } else {
        // Every other slider keeps the base label.
        ProviderWindow::_level_changed(slider, value);
    }
}

void GeminiWindow::_load_settings()
{
    // Only the Gemini-only fields are loaded here; every shared field goes through _load_common.
    m_voice_edit->setText(QString::fromStdString(m_settings.ai.voice));
    m_length_slider->setValue(m_settings.ai.response_length_level);
    _load_common(m_settings);
}

GeminiSettings GeminiWindow::collect_settings()
{
    // The round trip through the file form clamps every carried-over value again.
    GeminiSettings settings = GeminiSettings::from_dict(m_settings.to_dict());
    // Shared fields are read back from the widgets with the Gemini fallbacks: the default model,
    // the fallback character preset and the level-to-seconds rule.
    _collect_common(settings, gemini::GEMINI_DEFAULT_MODEL, gemini::FALLBACK_CHARACTER_PRESET,
        &gemini::comment_frequency_for_level);
    GeminiAISettings& ai = settings.ai;
    const QString voice = m_voice_edit->text().trimmed();
    // A blank or spaces-only voice becomes the default voice name instead of an empty string.
    ai.voice = voice.isEmpty() ? std::string(gemini::GEMINI_DEFAULT_VOICE) : voice.toStdString();
    ai.response_length_level = m_length_slider->value();
    // The token cap is derived from the length level on every collect, so it always matches the
    // slider.
    ai.max_output_tokens = gemini::max_output_tokens_for_response_length(ai.response_length_level);

    // Collecting also stores the result, so current_settings() and the next collect start from
    // these values; this is why the method is not const.
    m_settings = settings;
    return settings;
}

void GeminiWindow::_emit_start()
{
    // Each start sends freshly collected settings, so unsaved slider and field changes go with it.
    emit start_requested(collect_settings());
}

std::optional<std::optional<QString>> GeminiWindow::_ask_for_key()
{
    return _ask_with<GeminiApiKeyDialog>();
}

void GeminiWindow::_edit_prompt()
{
    // Editing starts from the current screen values, so other unsaved changes are carried into the
    // saved result. An empty result returns without storing, emitting or logging anything.
    const std::optional<GeminiSettings> edited
        = _with_edited_prompt<GeminiPromptEditorDialog>(collect_settings(), gemini::GEMINI_DEFAULT_SYSTEM_PROMPT);
    if (!edited) {
        return;
    }
    m_settings = *edited;
    emit settings_changed(*edited);
    append_log(m_texts.prompt_saved_line, QStringLiteral("info"));
}

void GeminiWindow::_on_running_changed()
{
    // A stop clears the connection before any new status arrives, so the typed-message row
    // disables at once.
    if (!m_running) {
        m_connected = false;
    }
    _update_text_input_state();
}

void GeminiWindow::_update_text_input_state()
{
    // Sending needs both a running session and the connected state, so connecting or retrying
    // keeps it off.
    const bool enabled = m_running && m_connected;
    m_text_input->setEnabled(enabled);
    m_text_send_button->setEnabled(enabled);
}

void GeminiWindow::_send_text()
{
    const QString text = m_text_input->text().trimmed();
    // Blank input is dropped, and the button's enabled state is checked so that neither Enter nor
    // the button sends while sending is off.
    if (text.isEmpty() || !m_text_send_button->isEnabled()) {
        return;
    }
    emit text_message_requested(text);
    // The field is cleared only after the text is emitted, so a dropped send keeps what the player
    // typed.
    m_text_input->clear();
}

void GeminiWindow::set_status(const QString& message, SessionState state, ReportKind kind)
{
    // The flag is set before the base call and applied after it, so every state other than
    // connected, including retrying, disables sending.
    m_connected = state == SessionState::connected;
    ProviderWindow::set_status(message, state, kind);
    _update_text_input_state();
}

} // namespace brivane
