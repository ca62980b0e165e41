#include "ui/window_theme.h"

#include <QStringList>

#include <algorithm>

namespace brivane {

const WindowTheme& gpt_window_theme()
{
    static const WindowTheme theme {
        .base_background = "#0b0f14",
        .sidebar_background = "#0f141b",
        .sidebar_border = "#202834",
        .card_background = "#121821",
        .card_border = "#232d38",
        .status_card_background = "#151d26",
        .status_card_border = "#2b3948",
        .stats_card_background = "#10161d",
        .step_background = "#17212c",
        .step_border = "#314253",
        .step_number_text = "#1b140c",
        .accent = "#ffb45c",
        .value_text = "#ffcf8b",
        .transcript_background = "#10161d",
        .transcript_border = "#232d38",
        .divider = "#232d38",
        .input_background = "#0d131a",
        .input_border = "#2a3542",
        .input_selection = "#c98435",
        .popup_background = "#151d26",
        .popup_selection = "#2c3a49",
        .popup_border = "#2a3542",
        .indicator_border = "#455464",
        .slider_groove = "#2a3542",
        .slider_filled = "#d9974b",
        .button_background = "#1a232d",
        .button_border = "#2c3947",
        .button_hover = "#24313e",
        .button_pressed = "#2b3a49",
        .button_disabled_background = "#141a21",
        .button_disabled_border = "#202834",
        .start_text = "#1b140c",
        .start_hover = "#ffca82",
        .stop_background = "#151c24",
        .tooltip_background = "#17212c",
        .scroll_handle = "#2a3542",
    };
    return theme;
}

const WindowTheme& gemini_window_theme()
{
    static const WindowTheme theme {
        .base_background = "#0b1016",
        .sidebar_background = "#0f161e",
        .sidebar_border = "#202c37",
        .card_background = "#121b23",
        .card_border = "#263541",
        .status_card_background = "#14201f",
        .status_card_border = "#2b4c43",
        .stats_card_background = "#101820",
        .step_background = "#16252a",
        .step_border = "#2f4d4d",
        .step_number_text = "#0d2118",
        .accent = "#65d6a1",
        .value_text = "#a8efd0",
        .transcript_background = "#101820",
        .transcript_border = "#263541",
        .divider = "#263541",
        .input_background = "#0d141b",
        .input_border = "#2a3a46",
        .input_selection = "#2b8c6d",
        .popup_background = "#14201f",
        .popup_selection = "#245241",
        .popup_border = "#2a3a46",
        .indicator_border = "#455b62",
        .slider_groove = "#2a3a46",
        .slider_filled = "#45b889",
        .button_background = "#192832",
        .button_border = "#2c414c",
        .button_hover = "#213a42",
        .button_pressed = "#28504f",
        .button_disabled_background = "#141b21",
        .button_disabled_border = "#202c37",
        .start_text = "#0d2118",
        .start_hover = "#8ce5bd",
        .stop_background = "#151e25",
        .tooltip_background = "#16252a",
        .scroll_handle = "#2a3a46",
    };
    return theme;
}

namespace {

// Replaces every "@name" of the template by its value; longer names first so that no name is
// mistaken for the start of another.
QString fill(QString text, const QList<QPair<QString, QString>>& values)
{
    QList<QPair<QString, QString>> sorted = values;
    std::sort(sorted.begin(), sorted.end(),
        [](const auto& left, const auto& right) { return left.first.size() > right.first.size(); });
    for (const auto& [name, value] : sorted) {
        text.replace(QLatin1Char('@') + name, value);
    }
    return text;
}

constexpr const char* WINDOW_TEMPLATE = R"QSS(
QWidget { background: @base; color: #edf2f7; font-family: "@text_font"; font-size: 14px; }
QLabel, QCheckBox { background: transparent; }
QWidget#sidebar, QWidget#sidebarContent, QWidget#sidebarFooter { background: @sidebar; }
QWidget#sidebar { border-right: 1px solid @sidebar_border; }
QLabel#brand { color: @accent; letter-spacing: 1px; font-size: 20pt; font-weight: 700; }
QLabel#eyebrow { color: #c2ceda; font-size: 12px; font-weight: 700; }
QFrame#card { background: @card; border: 1px solid @card_border; border-radius: 14px; }
QFrame#statusCard { background: @status_card; border: 1px solid @status_border; border-radius: 14px; }
QFrame#statsCard { background: @stats_card; border: 1px solid @card_border; border-radius: 14px; }
QFrame#stepCard { background: @step; border: 1px solid @step_border; border-radius: 9px; }
QLabel#stepNumber { background: @accent; color: @step_number_text; border-radius: 14px; font-weight: 700; }
QLabel#stepTitle { color: #ffffff; font-size: 14px; font-weight: 700; }
QLabel#stepDetail { color: #c4d0dc; font-size: 12px; }
QLabel#statusDot { color: #647080; font-size: 14px; }
QLabel#statusText { color: #e8edf3; font-weight: 600; }
QLabel#mutedLabel { color: #b6c3d0; }
QLabel#apiKeyStatus { font-weight: 600; }
QLabel#errorLabel { color: #ff6f61; font-weight: 600; }
QLabel#sessionTime { color: #f1f5f9; font-family: "@mono_font"; font-size: 25px; font-weight: 700; }
QLabel#statValue { color: @accent; font-family: "@mono_font"; font-size: 20px; font-weight: 700; }
QLabel#statLabel { color: #c2ceda; font-size: 11px; font-weight: 700; }
QLabel#pageTitle { color: #f6f7f9; font-size: 30px; font-weight: 700; }
QLabel#pageSubtitle { color: #b6c3d0; font-size: 15px; }
QLabel#footerNote { color: #b6c3d0; }
QLabel#lastTranscript { color: #b9c3cf; background: @transcript; border: 1px solid @transcript_border;
    border-radius: 8px; padding: 8px 10px; }
QLabel#previewBadge { color: #65d6a1; background: #16352c; border: 1px solid #2e6b57; border-radius: 8px;
    padding: 8px 10px; font-weight: 700; }
QLabel#cardTitle { color: #ffffff; font-size: 15px; font-weight: 700; }
QFrame#divider { background: @divider; border: none; }
QLabel#fieldLabel { color: #c2ceda; font-size: 12px; font-weight: 700; }
QLabel#valueLabel { color: @value_text; font-family: "@mono_font"; font-size: 11px; }
QLabel#budgetStatus { color: @value_text; font-weight: 700; }
QLabel#subtitleProblem, QLabel#connectionNotice, QLabel#memoriesNotice { color: #ffb86b; font-weight: 700; }
QLabel#chatState { color: #c2ceda; font-weight: 600; }
QLabel#chatLines { color: #b9c3cf; background: @transcript; border: 1px solid @transcript_border;
    border-radius: 8px; padding: 8px 10px; font-size: 12px; }
QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QPlainTextEdit, QListWidget {
    background: @input; border: 1px solid @input_border; border-radius: 8px; padding: 8px 9px;
    selection-background-color: @selection; }
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QPlainTextEdit:focus, QListWidget:focus {
    border: 1px solid @accent; }
QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled { color: #657181; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 24px; border: none; }
QComboBox::down-arrow { image: url(:/brivane/arrow_down.png); width: 10px; height: 6px; }
QComboBox::down-arrow:disabled { image: url(:/brivane/arrow_down_disabled.png); }
QSpinBox, QDoubleSpinBox { padding-right: 28px; }
QSpinBox::up-button, QDoubleSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::down-button {
    subcontrol-origin: border; width: 24px; border: none; background: transparent; }
QSpinBox::up-button, QDoubleSpinBox::up-button { subcontrol-position: top right; }
QSpinBox::down-button, QDoubleSpinBox::down-button { subcontrol-position: bottom right; }
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { image: url(:/brivane/arrow_up.png); width: 10px; height: 6px; }
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: url(:/brivane/arrow_down.png); width: 10px; height: 6px; }
QSpinBox::up-arrow:disabled, QDoubleSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off, QDoubleSpinBox::up-arrow:off {
    image: url(:/brivane/arrow_up_disabled.png); }
QSpinBox::down-arrow:disabled, QDoubleSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off,
    QDoubleSpinBox::down-arrow:off { image: url(:/brivane/arrow_down_disabled.png); }
QListWidget::item { padding: 6px 4px; border-bottom: 1px solid @input_border; }
QListWidget::item:selected { background: @popup_selection; color: #ffffff; }
QComboBox QAbstractItemView { background: @popup; selection-background-color: @popup_selection;
    border: 1px solid @popup_border; }
QCheckBox { color: #e0e8f0; spacing: 8px; }
QCheckBox::indicator { width: 18px; height: 18px; border-radius: 4px; border: 1px solid @indicator_border;
    background: @input; }
QCheckBox::indicator:checked { background: @accent; border: 1px solid @accent; }
QCheckBox:disabled { color: #7c8794; }
QCheckBox::indicator:disabled { background: transparent; border: 1px dashed @indicator_border; }
QCheckBox::indicator:checked:disabled { background: #4a5a6a; border: 1px solid #4a5a6a; }
QSlider { background: transparent; }
QSlider::groove:horizontal { height: 4px; background: @groove; border-radius: 2px; }
QSlider::sub-page:horizontal { background: @slider_filled; border-radius: 2px; }
QSlider::handle:horizontal { width: 14px; margin: -5px 0; border-radius: 7px; background: @accent; }
QProgressBar { background: @input; border: 1px solid @input_border; border-radius: 4px; }
QProgressBar::chunk { background: #65d6a1; border-radius: 3px; }
QPushButton { background: @button; border: 1px solid @button_border; border-radius: 8px; padding: 9px 13px;
    color: #dfe7ef; font-weight: 600; }
QPushButton:hover { background: @button_hover; }
QPushButton:pressed { background: @button_pressed; }
QPushButton:focus { border: 2px solid @accent; }
QPushButton#startButton { background: @accent; color: @start_text; border: none; font-size: 13px; }
QPushButton#startButton:hover { background: @start_hover; }
QPushButton#stopButton { background: @stop; color: #d1dae4; }
QPushButton#secondaryButton { padding: 6px 10px; font-size: 11px; }
QPushButton:disabled, QPushButton#startButton:disabled, QPushButton#stopButton:disabled {
    color: #657181; background: @disabled; border: 1px solid @disabled_border; }
QToolTip { background: @tooltip; color: #ffffff; border: 1px solid @accent; padding: 5px; }
QScrollArea { background: @base; border: none; }
QScrollBar:vertical { background: @base; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @scroll_handle; border-radius: 5px; min-height: 30px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
)QSS";

constexpr const char* SHELL_TEMPLATE = R"QSS(
QWidget#shell { background: #0b1016; color: #edf2f7; font-family: "@text_font"; font-size: 14px; }
QFrame#providerBar QLabel, QFrame#providerBar QPushButton, QLabel#shellNote { font-family: "@text_font"; }
QLabel#modeLabel, QLabel#shellNote, QPushButton#providerButton, QPushButton#providerButtonGemini { font-size: 14px; }
QFrame#providerBar { background: #111a23; border-bottom: 1px solid #293844; }
QFrame#providerBar QLabel#shellTitle { color: #f5f7fa; background: transparent; font-size: 18pt; font-weight: 700; }
QFrame#providerBar QLabel#shellSubtitle { color: #aebdca; font-size: 12px; background: transparent; }
QLabel#modeLabel { color: #c7d5df; background: #16232c; border: 1px solid #314453; border-radius: 8px;
    padding: 9px 12px; font-weight: 700; }
QLabel#shellNote { color: #b9c8d2; background: #101a22; border-bottom: 1px solid #202e39; }
QPushButton#providerButton, QPushButton#providerButtonGemini { background: #17232d; border: 1px solid #324554;
    border-radius: 9px; color: #cbd8e2; padding: 7px 12px; font-weight: 700; }
QPushButton#providerButton:hover, QPushButton#providerButtonGemini:hover { background: #21333f; }
QPushButton#providerButton:focus, QPushButton#providerButtonGemini:focus { border-width: 2px; }
QPushButton#providerButton:checked { background: #3a2c1d; border: 2px solid #ffb45c; color: #fff5e8; }
QPushButton#providerButtonGemini:checked { background: #16372d; border: 2px solid #65d6a1; color: #e8fff4; }
QStackedWidget#shellStack { background: #0b1016; }
)QSS";

} // namespace

QString window_style_sheet(const WindowTheme& t, const QString& text_family, const QString& mono_family)
{
    auto s = [](const char* value) { return QString::fromLatin1(value); };
    return fill(QString::fromLatin1(WINDOW_TEMPLATE),
        {
            { "text_font", text_family },
            { "mono_font", mono_family },
            { "base", s(t.base_background) },
            { "sidebar", s(t.sidebar_background) },
            { "sidebar_border", s(t.sidebar_border) },
            { "card", s(t.card_background) },
            { "card_border", s(t.card_border) },
            { "status_card", s(t.status_card_background) },
            { "status_border", s(t.status_card_border) },
            { "stats_card", s(t.stats_card_background) },
            { "step", s(t.step_background) },
            { "step_border", s(t.step_border) },
            { "step_number_text", s(t.step_number_text) },
            { "accent", s(t.accent) },
            { "value_text", s(t.value_text) },
            { "transcript", s(t.transcript_background) },
            { "transcript_border", s(t.transcript_border) },
            { "divider", s(t.divider) },
            { "input", s(t.input_background) },
            { "input_border", s(t.input_border) },
            { "selection", s(t.input_selection) },
            { "popup", s(t.popup_background) },
            { "popup_selection", s(t.popup_selection) },
            { "popup_border", s(t.popup_border) },
            { "indicator_border", s(t.indicator_border) },
            { "groove", s(t.slider_groove) },
            { "slider_filled", s(t.slider_filled) },
            { "button", s(t.button_background) },
            { "button_border", s(t.button_border) },
            { "button_hover", s(t.button_hover) },
            { "button_pressed", s(t.button_pressed) },
            { "disabled", s(t.button_disabled_background) },
            { "disabled_border", s(t.button_disabled_border) },
            { "start_text", s(t.start_text) },
            { "start_hover", s(t.start_hover) },
            { "stop", s(t.stop_background) },
            { "tooltip", s(t.tooltip_background) },
            { "scroll_handle", s(t.scroll_handle) },
        });
}

QString shell_style_sheet(const QString& text_family)
{
    return fill(QString::fromLatin1(SHELL_TEMPLATE), { { "text_font", text_family } });
}

} // namespace brivane
