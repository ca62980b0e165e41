#pragma once
// Pure text rules of the provider windows' display: the session clock, the cost and budget line,
// the level labels and the microphone meter. Kept free of widgets so both windows share them.

#include <QString>
#include <QVariantMap>

#include <string_view>

namespace brivane {

// A UTF-8 text as a QString.
[[nodiscard]] QString to_qstring(std::string_view text);

// Rounds to the nearest whole number, halves to the even neighbour (37.5 -> 38, 46.5 -> 46).
[[nodiscard]] long long round_half_to_even(double value);

// "HH:MM:SS" from whole seconds (fraction cut off); hours grow past two digits when needed.
[[nodiscard]] QString format_session_clock(double session_seconds);

// "$" and the amount with three decimals.
[[nodiscard]] QString format_cost_usd(double cost_usd);

// The budget line under the budget card, read from the statistics dictionary with its defaults.
[[nodiscard]] QString format_budget_line(const QVariantMap& stats);

// The meter position 0..100 for an input level 0.0..1.0 (cut to a whole number, then held in range).
[[nodiscard]] int input_meter_value(double level);

// "{value} / 100".
[[nodiscard]] QString plain_level_text(int value);

// "{value} / 100 ・ 約{seconds}秒{unit}" with the seconds rounded half to even.
[[nodiscard]] QString interval_level_text(int value, double seconds, const QString& unit);

// The spoken length a response-length level stands for ("一言～1文" ... "2～3文").
[[nodiscard]] QString response_length_description(int level);

// Slider position of a stored 0.0..1.0 volume (× 100, nearest whole number).
[[nodiscard]] int volume_slider_value(double volume);

} // namespace brivane
