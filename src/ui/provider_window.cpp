/*
 * Builds and runs the main window of a provider stack: a fixed-width sidebar with connection
 * status, key status, session clock, four statistic cells and the start, look-now and stop
 * buttons, beside a scrolling column of cards. ProviderWindowTexts supplies each stack's wording
 * and a few layout choices, while _build_ai_card, _build_extra_card, _emit_start,
 * _on_running_changed, _ask_for_key and _edit_prompt supply the provider's own parts. The
 * constructor only stores its arguments, so _build_ui must run before any loader, collector or
 * setter, because all of them use the widgets it creates. The _load_* methods put saved settings
 * into the controls and the _collected_* methods read them back. set_running locks the settings
 * while a session runs, and the display setters and the text getters show and read back what the
 * player sees.
 */
#include "ui/provider_window.h"

#include "capture/backends/portal_notices.h"
#include "common/text.h"
#include "ui/chat_card.h"
#include "ui/memories_card.h"
#include "ui/ui_fonts.h"
#include "ui/window_list_combo.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace brivane {

namespace {

// Period of the timer that emits stats_requested, so 1000 ms asks for fresh statistics once a
// second.
constexpr int STATS_INTERVAL_MS = 1000;
// Limit in code points that _accepted_prompt applies through truncate_code_points to an accepted
// prompt.
constexpr std::size_t MAX_PROMPT_CHARACTERS = 16000;
// Kept as UTF-8 bytes and turned into a QString with fromUtf8 where the notice label is built.
const char* const ECHO_CANCELLER_MISSING_NOTICE = "この版にはエコー除去がありません。ヘッドセットを使ってください。";

// Each row pairs the visible period name with the value stored in BudgetSettings::period; only
// "hours" enables the hours spin box, through _budget_period_changed.
const char* const BUDGET_PERIODS[][2] = {
    { "1回の配信", "session" },
    { "○時間", "hours" },
    { "1日", "day" },
    { "1週間", "week" },
    { "1か月", "month" },
};

// A null object_name leaves the label unnamed, so no object-name rule of the style sheet applies
// to it.
QLabel* make_label(const QString& text, const char* object_name, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    // Labels show what services, viewers and the transcript say: never read it as markup.
    label->setTextFormat(Qt::PlainText);
    if (object_name != nullptr) {
        label->setObjectName(QString::fromLatin1(object_name));
    }
    return label;
}

// Returns the same label so the call can be nested inside addWidget or an assignment.
QLabel* wrapped(QLabel* label)
{
    label->setWordWrap(true);
    return label;
}

// A frameless, vertically scrolling area and the column its content goes into; the caller hands
// the content to the area once it is filled.
struct ScrollPage {
    // The area that does the scrolling; it shows nothing until the caller passes content to
    // setWidget.
    QScrollArea* scroll;
    // Holds the layout below; it has no parent until it is handed to the scroll area.
    QWidget* content;
    QVBoxLayout* layout;
};

// The content widget and its layout are created without a parent, so the caller must call
// scroll->setWidget(content) once it is filled, as both _build_sidebar and _build_content do.
ScrollPage scroll_page(const char* scroll_name, Qt::ScrollBarPolicy horizontal_policy, const char* content_name,
    const QMargins& margins, int spacing)
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QString::fromLatin1(scroll_name));
    scroll->setFrameShape(QFrame::NoFrame);
    // With a resizable widget the content follows the viewport's size, so trailing stretches in
    // the column can push the cards to the top.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(horizontal_policy);
    auto* content = new QWidget;
    content->setObjectName(QString::fromLatin1(content_name));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return { scroll, content, layout };
}

} // namespace

// Stores the texts, theme, devices, monitors and key state only; the widgets come later from
// _build_ui.
ProviderWindow::ProviderWindow(ProviderWindowTexts texts, const WindowTheme& theme, std::vector<AudioDevice> devices,
    std::vector<MonitorInfo> monitors, bool api_key_configured, ApiKeySaver api_key_saver, QWidget* parent)
    : QMainWindow(parent)
    , m_texts(std::move(texts))
    , m_theme(theme)
    , m_devices(std::move(devices))
    , m_monitors(std::move(monitors))
    , m_api_key_configured(api_key_configured)
    , m_api_key_saver(std::move(api_key_saver))
{
}

// Every widget has this window as an ancestor through setCentralWidget, so Qt's parent ownership
// deletes them with the window.
ProviderWindow::~ProviderWindow() = default;

// ---------------------------------------------------------------------------------------------
// Building

void ProviderWindow::_build_ui()
{
    setWindowTitle(m_texts.window_title);
    setMinimumSize(840, 360);
    resize(1280, 820);
    // Object names given by make_label and the builders, such as "cardTitle" or "statusDot", are
    // what this style sheet's rules select.
    setStyleSheet(window_style_sheet(m_theme, text_font_family(), mono_font_family()));

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(_build_sidebar());
    // The sidebar has a fixed width, and stretch factor 1 gives the content column all the
    // remaining width.
    row->addWidget(_build_content(), 1);
    setCentralWidget(central);

    // Runs last because set_running touches the footer buttons of the sidebar and the settings
    // button and budget controls of the content, so every one of them must already exist.
    set_running(false);
}

void ProviderWindow::_start_stats_timer()
{
    // Parented to the window so it goes away with it; each timeout is forwarded unchanged as the
    // stats_requested signal.
    m_stats_timer = new QTimer(this);
    m_stats_timer->setInterval(STATS_INTERVAL_MS);
    connect(m_stats_timer, &QTimer::timeout, this, &ProviderWindow::stats_requested);
    m_stats_timer->start();
}

QWidget* ProviderWindow::_build_sidebar()
{
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    // Without this attribute a plain QWidget would not paint the background the style sheet gives
    // "sidebar".
    sidebar->setAttribute(Qt::WA_StyledBackground);
    sidebar->setFixedWidth(270);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Horizontal scrolling is turned off because the sidebar's width is fixed at 270; long texts
    // wrap instead.
    auto [scroll, content, layout]
        = scroll_page("sidebarScroll", Qt::ScrollBarAlwaysOff, "sidebarContent", QMargins(24, 28, 24, 12), 12);

    layout->addWidget(make_label(QStringLiteral("AI\nBrivane"), "brand"));
    layout->addWidget(wrapped(make_label(m_texts.sidebar_caption, "eyebrow")));

    // Status card.
    auto* status_card = new QFrame;
    status_card->setObjectName(QStringLiteral("statusCard"));
    auto* status_layout = new QVBoxLayout(status_card);
    status_layout->setContentsMargins(14, 13, 14, 13);
    status_layout->setSpacing(6);
    // The status goes under its caption: beside it, the longer statuses ("つながり直しています…")
    // would not fit the fixed sidebar width and would be clipped.
    status_layout->addWidget(make_label(m_texts.connection_caption, "mutedLabel"));
    auto* status_row = new QHBoxLayout;
    status_row->setSpacing(6);
    // Its colour comes from the style sheet that _show_status sets on it later.
    m_status_dot = make_label(QStringLiteral("●"), "statusDot");
    m_status_text = wrapped(make_label(QStringLiteral("まだ始まっていません"), "statusText"));
    status_row->addWidget(m_status_dot, 0, Qt::AlignTop);
    status_row->addWidget(m_status_text, 1);
    status_layout->addLayout(status_row);
    m_status_detail
        = wrapped(make_label(QStringLiteral("ゲームを開いたら「ゲームをはじめる」を押します"), "mutedLabel"));
    status_layout->addWidget(m_status_detail);
    // Stays hidden until set_connection_notice receives non-empty text.
    m_connection_notice = wrapped(make_label(QString(), "connectionNotice"));
    m_connection_notice->hide();
    status_layout->addWidget(m_connection_notice);
    auto* key_row = new QHBoxLayout;
    key_row->addWidget(make_label(m_texts.key_caption, "mutedLabel"));
    key_row->addStretch(1);
    m_key_status = make_label(QString(), "apiKeyStatus");
    key_row->addWidget(m_key_status);
    status_layout->addLayout(key_row);
    layout->addWidget(status_card);
    // Needs m_key_status, so it runs only after that label has been created.
    _refresh_key_status();

    layout->addWidget(make_label(QStringLiteral("いまの時間"), "eyebrow"));
    m_session_time = make_label(QStringLiteral("00:00:00"), "sessionTime");
    layout->addWidget(m_session_time);

    // Statistics card.
    auto* stats_card = new QFrame;
    stats_card->setObjectName(QStringLiteral("statsCard"));
    auto* grid = new QGridLayout(stats_card);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(12);
    // The four captions fill a two-by-two grid; the fourth comes from the stack's texts so each
    // stack can word its cost.
    const std::array<QString, 4> captions { QStringLiteral("画面を見た数"), QStringLiteral("AIが話した数"),
        QStringLiteral("あなたが話した数"), m_texts.cost_caption };
    for (std::size_t i = 0; i < captions.size(); ++i) {
        auto* cell = new QVBoxLayout;
        cell->setSpacing(2);
        m_stat_values[i] = make_label(QStringLiteral("0"), "statValue");
        cell->addWidget(m_stat_values[i]);
        cell->addWidget(wrapped(make_label(captions[i], "statLabel")));
        // Index i goes to row i / 2 and column i % 2: 0 to (0,0), 1 to (0,1), 2 to (1,0), 3 to
        // (1,1), the same order in which set_stats fills m_stat_values.
        grid->addLayout(cell, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    layout->addWidget(stats_card);
    // Keeps the cards at the top when the scroll area is taller than its content.
    layout->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    // Start and stop stay visible below the scrolling part.
    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("sidebarFooter"));
    auto* footer_layout = new QVBoxLayout(footer);
    footer_layout->setContentsMargins(24, 8, 24, 24);
    footer_layout->setSpacing(8);
    m_start_button = new QPushButton(QStringLiteral("ゲームをはじめる"));
    m_start_button->setObjectName(QStringLiteral("startButton"));
    m_start_button->setMinimumHeight(48);
    connect(m_start_button, &QPushButton::clicked, this, &ProviderWindow::_start);
    m_stop_button = new QPushButton(QStringLiteral("ゲームをおわる"));
    m_stop_button->setObjectName(QStringLiteral("stopButton"));
    m_stop_button->setMinimumHeight(36);
    // Stop and look-now start disabled; set_running flips them together with the start button.
    m_stop_button->setEnabled(false);
    connect(m_stop_button, &QPushButton::clicked, this, &ProviderWindow::_stop);
    m_look_now_button = new QPushButton(QStringLiteral("今の画面を見て"));
    m_look_now_button->setObjectName(QStringLiteral("lookNowButton"));
    m_look_now_button->setMinimumHeight(36);
    m_look_now_button->setEnabled(false);
    m_look_now_button->setToolTip(QStringLiteral("いまのゲーム画面をすぐに見せて、ひとこと話してもらいます。"));
    // Emits look_now_requested directly; the button can only be pressed while set_running(true)
    // has enabled it.
    connect(m_look_now_button, &QPushButton::clicked, this, &ProviderWindow::look_now_requested);
    footer_layout->addWidget(m_start_button);
    footer_layout->addWidget(m_look_now_button);
    footer_layout->addWidget(m_stop_button);
    column->addWidget(footer);
    return sidebar;
}

QWidget* ProviderWindow::_build_content()
{
    // Unlike the sidebar, the content scrolls horizontally too when the window is narrower than
    // the cards.
    auto [scroll, content, layout]
        = scroll_page("contentScroll", Qt::ScrollBarAsNeeded, "content", QMargins(30, 28, 30, 24), 18);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(make_label(m_texts.page_title, "pageTitle"));
    titles->addWidget(make_label(m_texts.page_subtitle, "pageSubtitle"));
    header->addLayout(titles);
    header->addStretch(1);
    // The badge appears only when the stack gives non-empty text for it.
    if (!m_texts.preview_badge.isEmpty()) {
        auto* badge = make_label(m_texts.preview_badge, "previewBadge");
        badge->setAlignment(Qt::AlignCenter);
        header->addWidget(badge, 0, Qt::AlignVCenter);
    }
    m_settings_button = new QPushButton(m_texts.settings_button);
    m_settings_button->setObjectName(QStringLiteral("secondaryButton"));
    m_settings_button->setMinimumHeight(40);
    m_settings_button->setToolTip(m_texts.settings_tooltip);
    connect(m_settings_button, &QPushButton::clicked, this, &ProviderWindow::_open_settings);
    header->addWidget(m_settings_button, 0, Qt::AlignVCenter);
    m_last_transcript = wrapped(make_label(QStringLiteral("まだ会話していません"), "lastTranscript"));
    m_last_transcript->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A minimum of 260 keeps room for the last line of talk while the titles and buttons take the
    // rest of the header.
    m_last_transcript->setMinimumWidth(260);
    header->addWidget(m_last_transcript, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    layout->addWidget(_build_guide_card());
    layout->addWidget(_build_budget_card());

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(18);
    // Cards of one row share its height; the spare height goes below their controls (or into a
    // control that asked for it, such as the GPT log view) instead of between them.
    auto top_aligned = [](QFrame* card) {
        if (auto* layout = qobject_cast<QBoxLayout*>(card->layout())) {
            layout->addStretch(0);
        }
        return card;
    };
    grid->addWidget(top_aligned(_build_audio_card()), 0, 0);
    grid->addWidget(top_aligned(_build_ai_card()), 0, 1);
    grid->addWidget(top_aligned(_build_screen_card()), 1, 0);
    grid->addWidget(top_aligned(_build_log_card()), 1, 1);
    // The optional card spans both columns of row 2; when it is null, row 2 stays empty and takes
    // no height.
    if (QFrame* extra = _build_extra_card()) {
        grid->addWidget(top_aligned(extra), 2, 0, 1, 2);
    }
    // Chat and memories take full-width rows 3 and 4, below the optional row.
    grid->addWidget(top_aligned(_build_chat_card()), 3, 0, 1, 2);
    grid->addWidget(top_aligned(_build_memories_card()), 4, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    layout->addWidget(wrapped(make_label(m_texts.footer_note, "footerNote")));
    layout->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

// Each card starts with a title, a wrapped subtitle and a one-pixel divider; callers add their
// controls to the returned layout after these three.
std::pair<QFrame*, QVBoxLayout*> ProviderWindow::_card(const QString& title, const QString& subtitle)
{
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    // When the stack does not ask for this, the card keeps QFrame's default size policy.
    if (m_texts.cards_stretch_horizontally) {
        card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(m_texts.card_margins);
    layout->setSpacing(10);
    layout->addWidget(make_label(title, "cardTitle"));
    layout->addWidget(wrapped(make_label(subtitle, "mutedLabel")));
    auto* divider = new QFrame;
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedHeight(1);
    layout->addWidget(divider);
    return { card, layout };
}

QLabel* ProviderWindow::_caption_label(const QString& text, const char* object_name)
{
    return make_label(text, object_name);
}

// The caption becomes the control's buddy, so a mnemonic in the caption moves focus to the
// control.
void ProviderWindow::_field(QVBoxLayout* parent, const QString& caption, QWidget* control)
{
    auto* field = new QVBoxLayout;
    field->setSpacing(4);
    QLabel* label = make_label(caption, "fieldLabel");
    label->setBuddy(control);
    field->addWidget(label);
    field->addWidget(control);
    parent->addLayout(field);
}

// A layout cannot be a buddy, so this overload only places the caption above the row of controls.
void ProviderWindow::_field(QVBoxLayout* parent, const QString& caption, QLayout* control)
{
    auto* field = new QVBoxLayout;
    field->setSpacing(4);
    field->addWidget(make_label(caption, "fieldLabel"));
    field->addLayout(control);
    parent->addLayout(field);
}

QComboBox* ProviderWindow::_combo(const char* object_name)
{
    auto* combo = new QComboBox;
    combo->setObjectName(QString::fromLatin1(object_name));
    combo->setMinimumHeight(38);
    // Expanding width with fixed height: combos fill their card's width without growing taller
    // than their minimum of 38.
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return combo;
}

QSpinBox* ProviderWindow::_spin(const char* object_name, int minimum, int maximum, int step, const QString& suffix)
{
    auto* spin = new QSpinBox;
    spin->setObjectName(QString::fromLatin1(object_name));
    spin->setRange(minimum, maximum);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    return spin;
}

QDoubleSpinBox* ProviderWindow::_double_spin(
    const char* object_name, double minimum, double maximum, int decimals, double step, const QString& suffix)
{
    auto* spin = new QDoubleSpinBox;
    spin->setObjectName(QString::fromLatin1(object_name));
    spin->setDecimals(decimals);
    spin->setRange(minimum, maximum);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    return spin;
}

QLabel* ProviderWindow::_note(const QString& text)
{
    return wrapped(make_label(text, "mutedLabel"));
}

// Every slider made here ranges from 0 to 100 and is registered with its value label in
// m_slider_labels, which _set_level_label, _refresh_slider_labels and slider_label_text search.
std::pair<QSlider*, QLabel*> ProviderWindow::_slider_with_value(QVBoxLayout* parent, const QString& caption,
    const char* object_name, int initial_value, const QString& initial_text)
{
    auto* row = new QHBoxLayout;
    QLabel* label = make_label(caption, "fieldLabel");
    QLabel* value = make_label(initial_text, "valueLabel");
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(value);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName(QString::fromLatin1(object_name));
    slider->setRange(0, 100);
    slider->setValue(initial_value);
    label->setBuddy(slider);
    m_slider_labels.emplace_back(slider, value);
    parent->addLayout(row);
    parent->addWidget(slider);
    return { slider, value };
}

// Volume sliders start at 90 and show a percentage; each move relabels the slider and emits
// output_volume_changed with a fraction, so 75 shows "75%" and sends 0.75 for that output.
QSlider* ProviderWindow::_slider_field(
    QVBoxLayout* parent, const QString& caption, const char* object_name, AudioOutput output)
{
    const std::pair<QSlider*, QLabel*> made
        = _slider_with_value(parent, caption, object_name, 90, QStringLiteral("90%"));
    QSlider* slider = made.first;
    QLabel* value = made.second;
    connect(slider, &QSlider::valueChanged, this, [this, value, output](int v) {
        value->setText(QStringLiteral("%1%").arg(v));
        emit output_volume_changed(output, v / 100.0);
    });
    return slider;
}

// Level sliders start at 50 and show "50 / 100"; later moves relabel through _level_changed and
// plain_level_text.
QSlider* ProviderWindow::_level_slider_field(QVBoxLayout* parent, const QString& caption, const char* object_name)
{
    QSlider* slider = _slider_with_value(parent, caption, object_name, 50, QStringLiteral("50 / 100")).first;
    connect(slider, &QSlider::valueChanged, this, [this, slider](int v) { _level_changed(slider, v); });
    return slider;
}

QLineEdit* ProviderWindow::_line_edit(const char* object_name, std::string_view placeholder)
{
    auto* edit = new QLineEdit;
    edit->setObjectName(QString::fromLatin1(object_name));
    edit->setPlaceholderText(to_qstring(placeholder));
    return edit;
}

// Creates m_proactive_check, which the stacks read, and a button that opens the prompt editor
// through _edit_prompt.
void ProviderWindow::_proactive_row(QVBoxLayout* parent, const QString& check_text)
{
    auto* row = new QHBoxLayout;
    m_proactive_check = new QCheckBox(check_text);
    m_proactive_check->setObjectName(QStringLiteral("proactive_check"));
    auto* prompt_button = new QPushButton(QStringLiteral("話し方をくわしく変える"));
    prompt_button->setObjectName(QStringLiteral("secondaryButton"));
    connect(prompt_button, &QPushButton::clicked, this, &ProviderWindow::_edit_prompt);
    row->addWidget(m_proactive_check);
    row->addStretch(1);
    row->addWidget(prompt_button);
    parent->addLayout(row);
}

// The per-minute spin runs from 1 to the stack's max_per_minute in steps of 1; the rest time runs
// from 1.0 to 180.0 seconds with one decimal.
void ProviderWindow::_proactive_limit_fields(
    QVBoxLayout* parent, int max_per_minute, const QString& per_minute_caption, const QString& rest_caption)
{
    m_max_proactive_spin = _spin("max_proactive_spin", 1, max_per_minute, 1, QStringLiteral(" 回 / 1分"));
    _field(parent, per_minute_caption, m_max_proactive_spin);
    m_min_speech_spin = _double_spin("min_speech_spin", 1.0, 180.0, 1, 1.0, QStringLiteral(" 秒"));
    _field(parent, rest_caption, m_min_speech_spin);
}

// Updates every registered entry for this slider; a slider that was never registered changes
// nothing.
void ProviderWindow::_set_level_label(QSlider* slider, const QString& text)
{
    for (auto& [known, label] : m_slider_labels) {
        if (known == slider) {
            label->setText(text);
        }
    }
}

void ProviderWindow::_level_changed(QSlider* slider, int value)
{
    _set_level_label(slider, plain_level_text(value));
}

// Rewrites every registered label from its slider's current value: the two volume sliders as a
// percentage, so 90 shows "90%", every other slider through plain_level_text.
void ProviderWindow::_refresh_slider_labels()
{
    for (auto& [slider, label] : m_slider_labels) {
        if (slider == m_monitor_volume_slider || slider == m_obs_volume_slider) {
            label->setText(QStringLiteral("%1%").arg(slider->value()));
        } else {
            _level_changed(slider, slider->value());
        }
    }
}

QFrame* ProviderWindow::_build_guide_card()
{
    auto [card, layout] = _card(m_texts.guide_title, m_texts.guide_subtitle);
    auto* steps = new QHBoxLayout;
    steps->setSpacing(10);
    // One numbered step card per guide step, counted from 1, each taking an equal share of the
    // row.
    for (std::size_t i = 0; i < m_texts.guide_steps.size(); ++i) {
        auto* step = new QFrame;
        step->setObjectName(QStringLiteral("stepCard"));
        auto* row = new QHBoxLayout(step);
        row->setContentsMargins(10, 8, 10, 8);
        row->setSpacing(9);
        QLabel* number = make_label(QString::number(i + 1), "stepNumber");
        number->setFixedSize(28, 28);
        number->setAlignment(Qt::AlignCenter);
        row->addWidget(number, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(make_label(m_texts.guide_steps[i].title, "stepTitle"));
        texts->addWidget(wrapped(make_label(m_texts.guide_steps[i].detail, "stepDetail")));
        row->addLayout(texts, 1);
        steps->addWidget(step, 1);
    }
    layout->addLayout(steps);
    return card;
}

QFrame* ProviderWindow::_build_budget_card()
{
    auto [card, layout] = _card(m_texts.budget_title, m_texts.budget_subtitle);
    m_budget_enabled_check = new QCheckBox(QStringLiteral("料金の上限を使う"));
    m_budget_enabled_check->setObjectName(QStringLiteral("budget_enabled_check"));
    layout->addWidget(m_budget_enabled_check);

    m_budget_period_combo = _combo("budget_period_combo");
    for (const auto& [text, data] : BUDGET_PERIODS) {
        // The item data is the value stored in BudgetSettings::period, which _load_budget and
        // _collected_budget match and read.
        m_budget_period_combo->addItem(QString::fromUtf8(text), QString::fromLatin1(data));
    }
    // Hours from 1 to 720 with a minimum height of 38, so it lines up with the combo beside it.
    m_budget_hours_spin = _spin("budget_hours_spin", 1, 720, 1, QStringLiteral(" 時間"));
    m_budget_hours_spin->setMinimumHeight(38);
    auto* period_row = new QHBoxLayout;
    period_row->setSpacing(8);
    period_row->addWidget(m_budget_period_combo, 1);
    period_row->addWidget(m_budget_hours_spin);
    _field(layout, QStringLiteral("上限を数える期間"), period_row);
    // A new period re-evaluates whether the hours spin box may be edited.
    connect(m_budget_period_combo, &QComboBox::currentIndexChanged, this, &ProviderWindow::_budget_period_changed);

    // From 0.01 to 10000 with two decimals and steps of 0.05, shown with a "$ " prefix rather than
    // a suffix.
    m_budget_limit_spin = _double_spin("budget_limit_spin", 0.01, 10000.0, 2, 0.05, QString());
    m_budget_limit_spin->setPrefix(QStringLiteral("$ "));
    m_budget_limit_spin->setMinimumHeight(38);
    _field(layout, QStringLiteral("使える金額（米ドル）"), m_budget_limit_spin);

    // A starting text only; the first set_stats replaces it with format_budget_line's result.
    m_budget_status_label
        = wrapped(make_label(QStringLiteral("この期間の使用額（目安）：$0.000 / $0.50"), "budgetStatus"));
    layout->addWidget(m_budget_status_label);
    layout->addWidget(_note(m_texts.budget_note));
    return card;
}

QFrame* ProviderWindow::_build_audio_card()
{
    auto [card, layout] = _card(QStringLiteral("音声の設定"), m_texts.audio_subtitle);
    m_microphone_combo = _combo("microphone_combo");
    _field(layout, QStringLiteral("マイク"), m_microphone_combo);
    m_monitor_combo = _combo("monitor_combo");
    _field(layout, QStringLiteral("自分が聞く音"), m_monitor_combo);
    m_obs_combo = _combo("obs_combo");
    _field(layout, QStringLiteral("配信に出す音"), m_obs_combo);

    m_mic_check = new QCheckBox(QStringLiteral("マイクを使う"));
    m_mic_check->setObjectName(QStringLiteral("mic_check"));
    m_ai_audio_check = new QCheckBox(m_texts.ai_voice_check);
    m_ai_audio_check->setObjectName(QStringLiteral("ai_audio_check"));
    auto* checks = new QHBoxLayout;
    checks->addWidget(m_mic_check);
    checks->addWidget(m_ai_audio_check);
    checks->addStretch(1);
    layout->addLayout(checks);

    m_echo_check = new QCheckBox(QStringLiteral("エコーを消す（スピーカーで聞く時）"));
    m_echo_check->setObjectName(QStringLiteral("echo_check"));
    m_echo_check->setToolTip(
        QStringLiteral("スピーカーから出た相棒の声をマイクから取り除きます。ヘッドホンならオフでも大丈夫です。"));
    layout->addWidget(m_echo_check);
    // Whether this notice is visible is decided by _show_echo_switch just below.
    m_echo_notice = wrapped(make_label(QString::fromUtf8(ECHO_CANCELLER_MISSING_NOTICE), "errorLabel"));
    layout->addWidget(m_echo_notice);
    // Called once both the switch and its notice exist, since it sets the check, enabled state and
    // notice from m_echo_canceller and m_echo_choice.
    _show_echo_switch();

    m_monitor_output_check = new QCheckBox(QStringLiteral("自分にも聞こえる"));
    m_monitor_output_check->setObjectName(QStringLiteral("monitor_output_check"));
    m_obs_output_check = new QCheckBox(QStringLiteral("配信にも出す"));
    m_obs_output_check->setObjectName(QStringLiteral("obs_output_check"));
    auto* outputs = new QHBoxLayout;
    outputs->addWidget(m_monitor_output_check);
    outputs->addWidget(m_obs_output_check);
    outputs->addStretch(1);
    layout->addLayout(outputs);

    m_input_meter = new QProgressBar;
    m_input_meter->setObjectName(QStringLiteral("input_meter"));
    m_input_meter->setRange(0, 100);
    m_input_meter->setValue(0);
    m_input_meter->setTextVisible(false);
    m_input_meter->setFixedHeight(8);
    _field(layout, QStringLiteral("マイクの音量"), m_input_meter);

    m_monitor_volume_slider
        = _slider_field(layout, QStringLiteral("自分が聞く音の大きさ"), "monitor_volume_slider", AudioOutput::monitor);
    m_obs_volume_slider
        = _slider_field(layout, QStringLiteral("配信に出す音の大きさ"), "obs_volume_slider", AudioOutput::obs);
    layout->addWidget(_note(QStringLiteral("配信ソフトを使わないなら「配信にも出す」はオフでOKです。")));
    _add_subtitle_rows(layout);
    _add_hotkey_rows(layout);

    // Connected after the controls are set up, so building the card emits none of these signals.
    connect(m_mic_check, &QCheckBox::toggled, this, &ProviderWindow::microphone_toggled);
    connect(m_ai_audio_check, &QCheckBox::toggled, this, &ProviderWindow::ai_audio_toggled);
    connect(m_echo_check, &QCheckBox::toggled, this, &ProviderWindow::echo_cancellation_toggled);
    return card;
}

void ProviderWindow::_add_subtitle_rows(QVBoxLayout* layout)
{
    m_subtitle_check = new QCheckBox(QStringLiteral("字幕を配信に出す"));
    m_subtitle_check->setObjectName(QStringLiteral("subtitle_check"));
    layout->addWidget(m_subtitle_check);

    m_subtitle_address = new QLineEdit;
    m_subtitle_address->setObjectName(QStringLiteral("subtitle_address"));
    // Read only: the address arrives through set_subtitle_state and leaves only through the copy
    // button.
    m_subtitle_address->setReadOnly(true);
    auto* copy = new QPushButton(QStringLiteral("コピー"));
    copy->setObjectName(QStringLiteral("secondaryButton"));
    copy->setToolTip(QStringLiteral("配信ソフトの「ブラウザ」ソースに貼り付けるアドレスをコピーします。"));
    auto* renew = new QPushButton(QStringLiteral("新しいアドレスにする"));
    renew->setObjectName(QStringLiteral("secondaryButton"));
    renew->setToolTip(QStringLiteral("字幕ページのアドレスを作り直します。"
                                     "今までのアドレスでは字幕が出なくなるので、配信ソフトに貼り直してください。"));
    auto* address_row = new QHBoxLayout;
    address_row->addWidget(m_subtitle_address, 1);
    address_row->addWidget(copy);
    address_row->addWidget(renew);
    _field(layout, QStringLiteral("字幕ページのアドレス"), address_row);

    m_subtitle_problem = wrapped(make_label(QString(), "subtitleProblem"));
    m_subtitle_problem->setVisible(false);
    layout->addWidget(m_subtitle_problem);

    connect(m_subtitle_check, &QCheckBox::toggled, this, &ProviderWindow::subtitles_toggled);
    connect(copy, &QPushButton::clicked, this,
        [this] { QGuiApplication::clipboard()->setText(m_subtitle_address->text()); });
    // Only a request: the new address comes back through set_subtitle_state.
    connect(renew, &QPushButton::clicked, this, &ProviderWindow::subtitle_address_renewal_requested);
}

void ProviderWindow::_add_hotkey_rows(QVBoxLayout* layout)
{
    layout->addWidget(make_label(QStringLiteral("ホットキー（ゲーム中でも効きます）"), "fieldLabel"));
    // Each key field is a KeyCaptureEdit with its caption, and every edit is forwarded as the
    // single hotkeys_edited signal.
    auto key_field = [this, layout](const QString& caption, const char* object_name) {
        auto* edit = new KeyCaptureEdit;
        edit->setObjectName(QString::fromLatin1(object_name));
        _field(layout, caption, edit);
        connect(edit, &KeyCaptureEdit::sequence_edited, this, &ProviderWindow::hotkeys_edited);
        return edit;
    };
    m_mute_key_edit = key_field(QStringLiteral("マイクのミュート切り替え"), "muteKeyEdit");
    m_talk_key_edit = key_field(QStringLiteral("押している間だけ話す"), "talkKeyEdit");
    m_look_key_edit = key_field(QStringLiteral("今の画面を見て"), "lookKeyEdit");
    m_hotkey_notice = wrapped(make_label(QString(), "errorLabel"));
    m_hotkey_notice->setTextFormat(Qt::PlainText);
    m_hotkey_notice->hide();
    layout->addWidget(m_hotkey_notice);
    layout->addWidget(_note(QStringLiteral(
        "欄をクリックしてキーを押します。Escでやめる、Backspaceで消す。「押している間だけ話す」を決めると、"
        "そのキーを押している間だけ声が届きます。")));
}

// Empty text hides the notice; any other text shows it.
void ProviderWindow::set_hotkey_notice(const QString& text)
{
    m_hotkey_notice->setText(text);
    m_hotkey_notice->setVisible(!text.isEmpty());
}

// Returns an empty string while the notice is hidden, so callers read what the player sees.
// isHidden reports only an explicit hide, so this works before the window is shown.
QString ProviderWindow::hotkey_notice_text() const
{
    return m_hotkey_notice->isHidden() ? QString() : m_hotkey_notice->text();
}

// The choice is read before the availability changes, because _echo_choice reads the checkbox only
// while the canceller was available. With it available and checked, m_echo_choice becomes true;
// becoming unavailable then unchecks and disables the box, but the stored true brings the check
// back once it is available again.
void ProviderWindow::set_echo_canceller_availability(EchoCancellerAvailability availability)
{
    m_echo_choice = _echo_choice();
    m_echo_canceller = availability;
    _show_echo_switch();
}

void ProviderWindow::_show_echo_switch()
{
    const bool available = m_echo_canceller == EchoCancellerAvailability::available;
    // Shown as it is, without reporting a change the player did not make.
    const QSignalBlocker blocker(m_echo_check);
    // Checked only when the canceller is available and the player chose it; without a canceller
    // the box is unchecked and disabled.
    m_echo_check->setChecked(available && m_echo_choice);
    m_echo_check->setEnabled(available);
    m_echo_notice->setVisible(!available);
}

bool ProviderWindow::_echo_choice() const
{
    // While the canceller is unavailable the checkbox is forced off, so the stored choice is
    // reported instead of the box.
    return m_echo_canceller == EchoCancellerAvailability::available ? m_echo_check->isChecked() : m_echo_choice;
}

QString ProviderWindow::echo_notice_text() const
{
    return m_echo_notice->isHidden() ? QString() : m_echo_notice->text();
}

// An empty problem hides the problem label; the check and the address always take the given
// values.
void ProviderWindow::set_subtitle_state(bool enabled, const QString& page_url, const QString& problem)
{
    // Shown as it is, without echoing the change back as a new request.
    const QSignalBlocker blocker(m_subtitle_check);
    m_subtitle_check->setChecked(enabled);
    m_subtitle_address->setText(page_url);
    m_subtitle_problem->setText(problem);
    m_subtitle_problem->setVisible(!problem.isEmpty());
}

QFrame* ProviderWindow::_build_chat_card()
{
    auto [card, layout] = _card(QStringLiteral("配信のチャット"),
        QStringLiteral("Twitchのチャットを読み、視聴者のコメントにAIがときどき反応します。ログインは不要です。"));
    // The chat controls live inside a generic card so they share the title, subtitle and divider
    // of every other card.
    m_chat_card = new ChatCard;
    layout->addWidget(m_chat_card);
    return card;
}

QFrame* ProviderWindow::_build_memories_card()
{
    auto [card, layout] = _card(QStringLiteral("思い出"),
        QStringLiteral("セッションの終わりにAIが覚えておきたいことを短くまとめ、次のセッションで思い出します。"
                       "自分で書き足したり、消したりもできます。"));
    m_memories_card = new MemoriesCard;
    layout->addWidget(m_memories_card);
    return card;
}

QFrame* ProviderWindow::_build_screen_card()
{
    auto [card, layout] = _card(QStringLiteral("画面を見る設定"), m_texts.screen_subtitle);
    // What capture works like on this desktop: information, not a fault.
    m_capture_notice = wrapped(make_label(QString(), "mutedLabel"));
    m_capture_notice->hide();
    layout->addWidget(m_capture_notice);
    m_screen_check = new QCheckBox(QStringLiteral("ゲーム画面を見る"));
    m_screen_check->setObjectName(QStringLiteral("screen_check"));
    layout->addWidget(m_screen_check);
    m_capture_target_notice = wrapped(make_label(QString(), "errorLabel"));
    m_capture_target_notice->hide();
    layout->addWidget(m_capture_target_notice);
    m_capture_target_combo = _combo("capture_target_combo");
    // The item data is the CaptureTargetKind as an int; _show_target_fields and
    // _collected_capture_target cast it back.
    m_capture_target_combo->addItem(QStringLiteral("画面全体"), static_cast<int>(CaptureTargetKind::monitor));
    m_capture_target_combo->addItem(
        QStringLiteral("ウィンドウひとつだけ"), static_cast<int>(CaptureTargetKind::window));
    m_capture_target_combo->addItem(QStringLiteral("画面の一部（範囲）"), static_cast<int>(CaptureTargetKind::region));
    _field(layout, QStringLiteral("見るもの"), m_capture_target_combo);
    // Each change of target shows only the rows that belong to the new kind.
    connect(m_capture_target_combo, &QComboBox::currentIndexChanged, this, [this] { _show_target_fields(); });
    m_monitor_screen_combo = _combo("monitor_screen_combo");
    _field(layout, QStringLiteral("見る画面"), m_monitor_screen_combo);

    // Holds both the window list and its note; set_desktop_chooses_window decides which of the two
    // is visible.
    m_capture_window_row = new QWidget;
    auto* window_row_layout = new QVBoxLayout(m_capture_window_row);
    window_row_layout->setContentsMargins(0, 0, 0, 0);
    m_capture_window_list = new QWidget;
    auto* window_layout = new QVBoxLayout(m_capture_window_list);
    window_layout->setContentsMargins(0, 0, 0, 0);
    m_capture_window_combo = new WindowListCombo;
    m_capture_window_combo->setObjectName(QStringLiteral("capture_window_combo"));
    m_capture_window_combo->setMinimumHeight(38);
    m_capture_window_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _field(window_layout, QStringLiteral("見るウィンドウ（開くたびに一覧を更新）"), m_capture_window_combo);
    window_row_layout->addWidget(m_capture_window_list);
    m_capture_window_note = _note(QString::fromUtf8(SCREEN_SHARE_WINDOW_NOTE));
    m_capture_window_note->setObjectName(QStringLiteral("capture_window_note"));
    m_capture_window_note->hide();
    window_row_layout->addWidget(m_capture_window_note);
    layout->addWidget(m_capture_window_row);

    m_capture_region_row = new QWidget;
    auto* region_layout = new QVBoxLayout(m_capture_region_row);
    region_layout->setContentsMargins(0, 0, 0, 0);
    auto* region_fields = new QHBoxLayout;
    const std::array<std::pair<const char*, QString>, 4> region_parts { {
        { "region_x_spin", QStringLiteral("左 ") },
        { "region_y_spin", QStringLiteral("上 ") },
        { "region_width_spin", QStringLiteral("幅 ") },
        { "region_height_spin", QStringLiteral("高さ ") },
    } };
    for (std::size_t i = 0; i < region_parts.size(); ++i) {
        // Left and top start at 0, width and height at MIN_REGION_EDGE; all four are capped at
        // MAX_REGION_COORDINATE and step by 10.
        const int minimum = i < 2 ? 0 : MIN_REGION_EDGE;
        m_region_spins[i] = _spin(region_parts[i].first, minimum, MAX_REGION_COORDINATE, 10, QStringLiteral(" px"));
        m_region_spins[i]->setPrefix(region_parts[i].second);
        region_fields->addWidget(m_region_spins[i]);
    }
    _field(region_layout, QStringLiteral("見る範囲（選んだ画面の左上からのピクセル）"), region_fields);
    layout->addWidget(m_capture_region_row);
    // Half a second to a minute between looks; the threshold, size and quality spins below keep
    // their own ranges.
    m_capture_interval_spin = _double_spin("capture_interval_spin", 0.5, 60.0, 1, 0.5, QStringLiteral(" 秒"));
    _field(layout, QStringLiteral("画面を見る間隔"), m_capture_interval_spin);
    m_change_threshold_spin = _double_spin("change_threshold_spin", 0.005, 1.0, 3, 0.005, QString());
    _field(layout, QStringLiteral("変化の見つけやすさ（詳しい設定）"), m_change_threshold_spin);
    m_long_edge_spin = _spin("long_edge_spin", 320, 3840, 80, QStringLiteral(" px"));
    _field(layout, QStringLiteral("送る画像の大きさ（詳しい設定）"), m_long_edge_spin);
    m_jpeg_spin = _spin("jpeg_spin", 35, 95, 1, QStringLiteral(" %"));
    _field(layout, QStringLiteral("画像のきれいさ（詳しい設定）"), m_jpeg_spin);
    layout->addWidget(_note(m_texts.screen_note));
    return card;
}

void ProviderWindow::set_capture_notice(const QString& text)
{
    m_capture_notice->setText(text);
    m_capture_notice->setVisible(!text.isEmpty());
}

QString ProviderWindow::capture_notice_text() const
{
    return m_capture_notice->isHidden() ? QString() : m_capture_notice->text();
}

// Exactly one of the two is visible: the desktop's own chooser replaces the window list, and the
// note explains it.
void ProviderWindow::set_desktop_chooses_window(bool chooses)
{
    m_capture_window_list->setVisible(!chooses);
    m_capture_window_note->setVisible(chooses);
}

// Reads the note's own hidden flag, so the answer holds even while the whole window row is hidden
// for another target kind.
bool ProviderWindow::desktop_chooses_window() const
{
    return !m_capture_window_note->isHidden();
}

void ProviderWindow::set_capture_target_state(CaptureTargetState state)
{
    QString text;
    // Capturing leaves the text empty and hides the notice; a missing window has its own text, and
    // the three screen-share states take theirs from screen_share_message.
    switch (state) {
    case CaptureTargetState::capturing:
        break;
    case CaptureTargetState::window_missing:
        text = QStringLiteral("選んだウィンドウが見つかりません（閉じたか最小化されています）。送信を止めています。");
        break;
    case CaptureTargetState::share_refused:
    case CaptureTargetState::portal_missing:
    case CaptureTargetState::share_ended:
        text = QString::fromUtf8(screen_share_message(state));
        break;
    }
    m_capture_target_notice->setText(text);
    m_capture_target_notice->setVisible(!text.isEmpty());
}

QString ProviderWindow::capture_target_notice_text() const
{
    return m_capture_target_notice->isHidden() ? QString() : m_capture_target_notice->text();
}

void ProviderWindow::_load_capture_target(const CaptureTarget& target)
{
    // A kind with no matching item falls back to the first item, "画面全体", through _set_combo_data.
    _set_combo_data(m_capture_target_combo, static_cast<int>(target.kind));
    m_capture_window_combo->choose(target.window);
    const std::array<int, 4> region { target.region.x, target.region.y, target.region.width, target.region.height };
    for (std::size_t i = 0; i < region.size(); ++i) {
        // QSpinBox clamps to its range, so a saved width below MIN_REGION_EDGE is shown and later
        // collected as MIN_REGION_EDGE.
        m_region_spins[i]->setValue(region[i]);
    }
    // Called explicitly because setting the index the combo already has emits no
    // currentIndexChanged, and the rows would keep their old visibility.
    _show_target_fields();
}

CaptureTarget ProviderWindow::_collected_capture_target() const
{
    CaptureTarget target;
    target.kind = static_cast<CaptureTargetKind>(m_capture_target_combo->currentData().toInt());
    target.window = m_capture_window_combo->chosen();
    // Spins are read in the order x, y, width, height, the same order _load_capture_target writes
    // them.
    target.region = { m_region_spins[0]->value(), m_region_spins[1]->value(), m_region_spins[2]->value(),
        m_region_spins[3]->value() };
    return target;
}

void ProviderWindow::_show_target_fields()
{
    const auto kind = static_cast<CaptureTargetKind>(m_capture_target_combo->currentData().toInt());
    m_capture_window_row->setVisible(kind == CaptureTargetKind::window);
    m_capture_region_row->setVisible(kind == CaptureTargetKind::region);
}

QFrame* ProviderWindow::_build_log_card()
{
    auto [card, layout] = _card(m_texts.log_title, m_texts.log_subtitle);
    m_log_view = new QPlainTextEdit;
    m_log_view->setObjectName(QStringLiteral("log_view"));
    m_log_view->setReadOnly(true);
    m_log_view->setMinimumHeight(m_texts.log_minimum_height);
    // Limits the view to LOG_VIEW_LINES blocks, so the oldest lines are dropped as new ones
    // arrive.
    m_log_view->setMaximumBlockCount(LOG_VIEW_LINES);
    m_log_view->setPlaceholderText(m_texts.log_placeholder);
    // With log_takes_spare_height the view gets stretch factor 1 and absorbs the card's spare
    // height ahead of the spacer that top_aligned adds.
    layout->addWidget(m_log_view, m_texts.log_takes_spare_height ? 1 : 0);
    auto* clear = new QPushButton(QStringLiteral("記録を消す"));
    clear->setObjectName(QStringLiteral("secondaryButton"));
    // Clearing only empties the view; nothing else is told about it.
    connect(clear, &QPushButton::clicked, m_log_view, &QPlainTextEdit::clear);
    layout->addWidget(clear, 0, Qt::AlignRight);
    return card;
}

// ---------------------------------------------------------------------------------------------
// Combos

void ProviderWindow::_fill_audio_combo(QComboBox* combo, const char* kind, const std::string& saved_id)
{
    // Refilled from m_devices on every load, so the list never holds duplicates from an earlier
    // fill.
    combo->clear();
    // The first entry carries an empty id, which stands for the default device in AudioSettings.
    combo->addItem(QStringLiteral("標準（おまかせ）"), QString());
    for (const AudioDevice& device : m_devices) {
        // Only devices of the asked kind, "input" or "output", are offered.
        if (device.kind == kind) {
            combo->addItem(QString::fromStdString(device.display_name()), QString::fromStdString(device.id));
        }
    }
    // A saved id that no longer matches any device falls back to the default entry at index 0.
    _set_combo_data(combo, QString::fromStdString(saved_id));
}

void ProviderWindow::_fill_monitors(int saved_index)
{
    m_monitor_screen_combo->clear();
    for (const MonitorInfo& monitor : m_monitors) {
        // The item data is monitor.index, which the saved index is matched against.
        m_monitor_screen_combo->addItem(QString::fromStdString(monitor.display_name()), monitor.index);
    }
    _set_combo_data(m_monitor_screen_combo, saved_index);
}

// Selects the first item whose data equals value. Without a match it selects index 0, so a saved
// "week" missing from the list would show "1回の配信"; an empty combo is left as it is.
void ProviderWindow::_set_combo_data(QComboBox* combo, const QVariant& value)
{
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemData(i) == value) {
            combo->setCurrentIndex(i);
            return;
        }
    }
    if (combo->count() > 0) {
        combo->setCurrentIndex(0);
    }
}

QString ProviderWindow::_combo_text_data(const QComboBox* combo)
{
    // An empty combo has current index -1, and an empty string is returned instead of reading
    // data.
    return combo->currentIndex() < 0 ? QString() : combo->currentData().toString();
}

// ---------------------------------------------------------------------------------------------
// Running state, start, stop

void ProviderWindow::_load_audio(const AudioSettings& audio)
{
    _fill_audio_combo(m_microphone_combo, "input", audio.microphone_device);
    _fill_audio_combo(m_monitor_combo, "output", audio.monitor_output_device);
    _fill_audio_combo(m_obs_combo, "output", audio.obs_output_device);
    m_mic_check->setChecked(audio.microphone_enabled);
    m_ai_audio_check->setChecked(audio.ai_audio_enabled);
    // The saved choice is stored before it is shown, so it survives while the canceller is
    // unavailable.
    m_echo_choice = audio.echo_cancellation;
    _show_echo_switch();
    m_monitor_output_check->setChecked(audio.monitor_output_enabled);
    m_obs_output_check->setChecked(audio.obs_output_enabled);
    // volume_slider_value turns the saved fraction into the slider's 0 to 100 scale.
    m_monitor_volume_slider->setValue(volume_slider_value(audio.monitor_volume));
    m_obs_volume_slider->setValue(volume_slider_value(audio.obs_volume));
}

void ProviderWindow::_load_budget(const BudgetSettings& budget)
{
    m_budget_enabled_check->setChecked(budget.enabled);
    _set_combo_data(m_budget_period_combo, QString::fromStdString(budget.period));
    m_budget_hours_spin->setValue(budget.period_hours);
    m_budget_limit_spin->setValue(budget.limit_usd);
    // Applied explicitly because setting an unchanged period index emits no signal to do it.
    _budget_period_changed();
}

void ProviderWindow::_load_hotkeys(const HotkeySettings& hotkeys)
{
    m_mute_key_edit->set_sequence(QString::fromStdString(hotkeys.mute_toggle));
    m_talk_key_edit->set_sequence(QString::fromStdString(hotkeys.push_to_talk));
    m_look_key_edit->set_sequence(QString::fromStdString(hotkeys.look_now));
}

AudioSettings ProviderWindow::_collected_audio() const
{
    AudioSettings audio;
    audio.microphone_device = _combo_text_data(m_microphone_combo).toStdString();
    audio.monitor_output_device = _combo_text_data(m_monitor_combo).toStdString();
    audio.obs_output_device = _combo_text_data(m_obs_combo).toStdString();
    audio.monitor_output_enabled = m_monitor_output_check->isChecked();
    // The OBS output needs a device of its own: with the default entry it would only double the
    // player's own output.
    audio.obs_output_enabled = m_obs_output_check->isChecked() && !audio.obs_output_device.empty();
    // Slider positions become fractions again: 90 becomes 0.9.
    audio.monitor_volume = m_monitor_volume_slider->value() / 100.0;
    audio.obs_volume = m_obs_volume_slider->value() / 100.0;
    audio.microphone_enabled = m_mic_check->isChecked();
    audio.ai_audio_enabled = m_ai_audio_check->isChecked();
    // Saves the stored choice when the canceller is unavailable, so the preference is not lost to
    // the forced-off checkbox.
    audio.echo_cancellation = _echo_choice();
    return audio;
}

BudgetSettings ProviderWindow::_collected_budget() const
{
    BudgetSettings budget;
    budget.enabled = m_budget_enabled_check->isChecked();
    const QString period = _combo_text_data(m_budget_period_combo);
    // With no selection the period keeps BudgetSettings' default instead of becoming empty.
    if (!period.isEmpty()) {
        budget.period = period.toStdString();
    }
    budget.period_hours = m_budget_hours_spin->value();
    budget.limit_usd = m_budget_limit_spin->value();
    return budget;
}

HotkeySettings ProviderWindow::_collected_hotkeys() const
{
    // Aggregate initialisation: the order mute, push-to-talk, look-now must match HotkeySettings'
    // field order, as _load_hotkeys reads them.
    return { m_mute_key_edit->sequence().toStdString(), m_talk_key_edit->sequence().toStdString(),
        m_look_key_edit->sequence().toStdString() };
}

void ProviderWindow::_budget_period_changed()
{
    // Editable only when no session runs and the period is "hours"; every other period ignores the
    // hours value.
    m_budget_hours_spin->setEnabled(!m_running && _combo_text_data(m_budget_period_combo) == QLatin1String("hours"));
}

void ProviderWindow::set_running(bool running)
{
    m_running = running;
    m_start_button->setEnabled(!running);
    m_stop_button->setEnabled(running);
    m_look_now_button->setEnabled(running);
    m_settings_button->setEnabled(!running);
    m_budget_enabled_check->setEnabled(!running);
    m_budget_period_combo->setEnabled(!running);
    m_budget_hours_spin->setEnabled(!running);
    m_budget_limit_spin->setEnabled(!running);
    // Must follow the blanket enable above, which would otherwise leave the hours spin editable
    // for every period while idle.
    _budget_period_changed();
    if (!running) {
        set_capture_target_state(CaptureTargetState::capturing); // nothing is paused without a session
    }
    // Called last, so the stack's own controls see the final running state.
    _on_running_changed();
}

void ProviderWindow::_start()
{
    // The window switches to running before the start is emitted; if set_status later reports a
    // budget stop or a refusal, it switches back to idle.
    set_running(true);
    _emit_start();
}

void ProviderWindow::_stop()
{
    // The stop is emitted before the buttons return to idle.
    emit stop_requested();
    set_running(false);
}

void ProviderWindow::closeEvent(QCloseEvent* event)
{
    // Every close requests a stop, whether or not a session is running, and the close is then
    // accepted.
    emit stop_requested();
    event->accept();
}

// ---------------------------------------------------------------------------------------------
// Key and prompt

void ProviderWindow::_refresh_key_status()
{
    // Text and colour follow m_api_key_configured: green for a set key, amber otherwise.
    m_key_status->setText(m_api_key_configured ? QStringLiteral("設定済み") : QStringLiteral("未設定"));
    m_key_status->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;")
                                    .arg(QLatin1String(m_api_key_configured ? DOT_GREEN : DOT_AMBER)));
}

void ProviderWindow::_open_settings()
{
    // Three outcomes: no outer value does nothing, an empty inner value keeps the key and logs
    // that, and a string is handed to the saver.
    std::optional<std::optional<QString>> outcome = _ask_for_key();
    if (!outcome) {
        return;
    }
    if (!outcome->has_value()) {
        append_log(m_texts.key_kept_line, QStringLiteral("info"));
        return;
    }
    if (!m_api_key_saver) {
        QMessageBox::warning(this, QStringLiteral("設定できません"), m_texts.key_no_saver_message);
        return;
    }
    try {
        m_api_key_saver(outcome->value().toStdString());
    } catch (const std::exception&) {
        // The reason may quote the key; it is neither shown nor logged.
        QMessageBox::warning(this, QStringLiteral("設定できません"), m_texts.key_save_failed_message);
        return;
    }
    // Marked as configured only once the saver has returned without throwing.
    m_api_key_configured = true;
    _refresh_key_status();
    append_log(m_texts.key_saved_line, QStringLiteral("info"));
}

std::optional<std::string> ProviderWindow::_accepted_prompt(bool accepted, const QString& prompt)
{
    // A rejected dialog or an empty prompt yields no value, so the caller keeps what it had.
    if (!accepted || prompt.isEmpty()) {
        return std::nullopt;
    }
    // Longer prompts are cut to MAX_PROMPT_CHARACTERS code points: a prompt of 20000 characters
    // keeps its first 16000.
    return truncate_code_points(prompt.toStdString(), MAX_PROMPT_CHARACTERS);
}

// ---------------------------------------------------------------------------------------------
// Display

void ProviderWindow::set_status(const QString& message, SessionState state, ReportKind kind)
{
    const StatusRules& rules = m_texts.status;
    // The first look whose state matches decides the display; with no match the status text stays
    // as it was, though the running state below still changes.
    const auto look = std::find_if(rules.looks.begin(), rules.looks.end(),
        [state](const StatusLook& candidate) { return candidate.state == state; });
    if (look != rules.looks.end()) {
        // The look's own text wins over the message; without one, a stopped report uses
        // stopped_text when the stack has it, and otherwise the message is shown as given.
        QString text = message;
        if (look->text != nullptr) {
            text = QString::fromUtf8(look->text);
        } else if (kind == ReportKind::stopped && rules.stopped_text != nullptr) {
            text = QString::fromUtf8(rules.stopped_text);
        }
        _show_status(text, QString::fromUtf8(look->detail), look->dot);
    }

    // Connected means running; a budget stop, a refusal, or a disconnect in a stack whose rules
    // treat it as idle means idle; every other state leaves the running state as it is.
    if (state == SessionState::connected) {
        set_running(true);
    } else if (state == SessionState::budget || kind == ReportKind::refused
        || (rules.disconnected_means_idle && state == SessionState::disconnected)) {
        set_running(false);
    }
}

void ProviderWindow::_show_status(const QString& text, const QString& detail, const char* dot_colour)
{
    m_status_text->setText(text);
    m_status_detail->setText(detail);
    // The colour is kept in m_dot_colour as well as applied to the dot through its style sheet.
    m_dot_colour = QString::fromLatin1(dot_colour);
    m_status_dot->setStyleSheet(QStringLiteral("color: %1;").arg(m_dot_colour));
}

void ProviderWindow::append_log(const QString& message, const QString& level)
{
    Q_UNUSED(level); // every level looks the same in the view
    m_log_view->appendPlainText(message);
    // Scrolls to the newest line after each append.
    QScrollBar* bar = m_log_view->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ProviderWindow::set_input_level(double level)
{
    // input_meter_value maps the level onto the meter's 0 to 100 range.
    m_input_meter->setValue(brivane::input_meter_value(level));
}

void ProviderWindow::set_stats(const QVariantMap& stats)
{
    // Missing or non-numeric values count as 0.0, so an incomplete map still updates every cell.
    auto number = [&stats](const char* key) {
        bool ok = false;
        const double value = stats.value(QString::fromLatin1(key)).toDouble(&ok);
        return ok ? value : 0.0;
    };
    // A missing key defaults to 0, and a value that cannot become a whole number also shows "0".
    auto count = [&stats](const char* key) {
        const QVariant value = stats.value(QString::fromLatin1(key), 0);
        bool ok = false;
        const qlonglong whole = value.toLongLong(&ok);
        return QString::number(ok ? whole : 0);
    };
    m_session_time->setText(format_session_clock(number("session_seconds")));
    // The cells follow the grid order: images seen, AI utterances, player utterances, then
    // estimated cost.
    m_stat_values[0]->setText(count("images_sent"));
    m_stat_values[1]->setText(count("ai_utterances"));
    m_stat_values[2]->setText(count("user_utterances"));
    m_stat_values[3]->setText(format_cost_usd(number("estimated_cost_usd")));
    // The whole map is passed on, so format_budget_line chooses which entries it uses.
    m_budget_status_label->setText(format_budget_line(stats));
}

void ProviderWindow::set_transcript(TranscriptRole role, const QString& text)
{
    // Any role other than user is shown under the stack's assistant name, separated from the text
    // by two spaces.
    const QString speaker = role == TranscriptRole::user ? QStringLiteral("あなた") : m_texts.assistant_name;
    m_last_transcript->setText(speaker + QStringLiteral("  ") + text);
}

void ProviderWindow::set_connection_notice(const QString& text)
{
    m_connection_notice->setText(text);
    m_connection_notice->setVisible(!text.isEmpty());
}

QString ProviderWindow::connection_notice() const
{
    // Empty while hidden, so a stale notice text is not reported.
    return m_connection_notice->isHidden() ? QString() : m_connection_notice->text();
}

QString ProviderWindow::_label_text(const QLabel* label)
{
    // Shaped to fit std::transform in stat_texts.
    return label->text();
}

QString ProviderWindow::log_text() const
{
    return m_log_view->toPlainText();
}
int ProviderWindow::log_line_count() const
{
    // An empty document still holds one block, so the empty case is counted as zero lines.
    return m_log_view->document()->isEmpty() ? 0 : m_log_view->blockCount();
}
int ProviderWindow::input_meter_value() const
{
    return m_input_meter->value();
}

// Returns the label of the first registered slider with that object name, or an empty string when
// none has it.
QString ProviderWindow::slider_label_text(const QString& slider_name) const
{
    for (const auto& [slider, label] : m_slider_labels) {
        if (slider->objectName() == slider_name) {
            return label->text();
        }
    }
    return {};
}

std::array<QString, 4> ProviderWindow::stat_texts() const
{
    std::array<QString, 4> texts;
    // The texts come back in the same order as the grid cells.
    std::transform(m_stat_values.begin(), m_stat_values.end(), texts.begin(), &ProviderWindow::_label_text);
    return texts;
}

} // namespace brivane
