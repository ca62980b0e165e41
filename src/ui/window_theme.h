#pragma once
// The look of the two provider windows and of the shell. Both windows share one style sheet
// layout; a theme only supplies the colours that differ (amber for GPT, green for Gemini).

#include <QString>

namespace brivane {

struct WindowTheme {
    const char* base_background;
    const char* sidebar_background;
    const char* sidebar_border;
    const char* card_background;
    const char* card_border;
    const char* status_card_background;
    const char* status_card_border;
    const char* stats_card_background;
    const char* step_background;
    const char* step_border;
    const char* step_number_text;
    const char* accent; // brand, statistic values, step numbers, focus, checked boxes, handles
    const char* value_text; // slider value labels and the budget line
    const char* transcript_background;
    const char* transcript_border;
    const char* divider;
    const char* input_background;
    const char* input_border;
    const char* input_selection;
    const char* popup_background;
    const char* popup_selection;
    const char* popup_border;
    const char* indicator_border;
    const char* slider_groove;
    const char* slider_filled;
    const char* button_background;
    const char* button_border;
    const char* button_hover;
    const char* button_pressed;
    const char* button_disabled_background;
    const char* button_disabled_border;
    const char* start_text;
    const char* start_hover;
    const char* stop_background;
    const char* tooltip_background;
    const char* scroll_handle;
};

[[nodiscard]] const WindowTheme& gpt_window_theme();
[[nodiscard]] const WindowTheme& gemini_window_theme();

// The style sheet a provider window sets on itself; `fonts` are the families actually used.
[[nodiscard]] QString window_style_sheet(
    const WindowTheme& theme, const QString& text_family, const QString& mono_family);

// The shell's style sheet.
[[nodiscard]] QString shell_style_sheet(const QString& text_family);

// Status dot colours shared by both windows.
inline constexpr const char* DOT_GREEN = "#65d6a1";
inline constexpr const char* DOT_AMBER = "#ffb45c";
inline constexpr const char* DOT_RED = "#ff6f61";
inline constexpr const char* DOT_GREY = "#647080";

} // namespace brivane
