/*
 * Turns raw session numbers and the statistics map into the strings and widget positions that both
 * provider windows show. The map readers number, whole and flag fall back to a default on a
 * missing key, on a value that does not convert, or on a non-finite number, so a partial or odd
 * dictionary still yields a line. Rounding goes through round_half_to_even, which the interval
 * label and the volume slider share.
 */
#include "ui/display_format.h"

#include <algorithm>
#include <cmath>

namespace brivane {

namespace {

// Returns the finite double at the key, or the default otherwise. For example, a missing key and a
// text value such as "abc" both give default_value.
double number(const QVariantMap& map, const char* key, double default_value)
{
    const auto it = map.constFind(QString::fromLatin1(key));
    if (it == map.constEnd()) {
        return default_value;
    }
    bool ok = false;
    const double value = it->toDouble(&ok);
    return ok && std::isfinite(value) ? value : default_value;
}

long long whole(const QVariantMap& map, const char* key, long long default_value)
{
    const double value = number(map, key, static_cast<double>(default_value));
    // Out-of-range values would make the conversion undefined.
    if (!(value > -9.0e15 && value < 9.0e15)) {
        return default_value;
    }
    // Cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2.
    return static_cast<long long>(std::trunc(value));
}

// An absent key reads as false.
bool flag(const QVariantMap& map, const char* key)
{
    const auto it = map.constFind(QString::fromLatin1(key));
    return it != map.constEnd() && it->toBool();
}

} // namespace

QString to_qstring(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

long long round_half_to_even(double value)
{
    // NaN and infinities give 0 instead of an undefined conversion.
    if (!std::isfinite(value)) {
        return 0;
    }
    // Works on the distance above the floor, so negative values round correctly too. For -2.5 the
    // floor is -3 and the fraction 0.5; since -3 is odd (fmod gives -1), the result is -2.
    const double floor_value = std::floor(value);
    const double fraction = value - floor_value;
    double result = floor_value;
    if (fraction > 0.5) {
        result = floor_value + 1.0;
    } else if (fraction == 0.5) {
        result = std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
    }
    return static_cast<long long>(result);
}

QString format_session_clock(double session_seconds)
{
    long long total = 0;
    // Negative, NaN, infinite or huge durations show as 00:00:00, and the fraction is cut. For
    // example, 3725.9 gives 3725, which is 01:02:05.
    if (std::isfinite(session_seconds) && session_seconds > 0.0 && session_seconds < 9.0e15) {
        total = static_cast<long long>(session_seconds);
    }
    const long long hours = total / 3600;
    const long long minutes = total % 3600 / 60;
    const long long seconds = total % 60;
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}

QString format_cost_usd(double cost_usd)
{
    // Formats the amount as given with three decimals, so 1.5 becomes "$1.500".
    return QStringLiteral("$") + QString::number(cost_usd, 'f', 3);
}

QString format_budget_line(const QVariantMap& stats)
{
    // A fresh $0 is never shown without saying that the ledger was lost.
    const QString lost = flag(stats, "budget_ledger_lost")
        ? QStringLiteral("\n予算の記録（budget_usage.json）が読めなかったため、この期間の使用額は$0から数え直しています。"
                         "元のファイルは budget_usage.json.bad として残しました（くわしくはログ）。")
        : QString();
    // With the budget off, only the off text and the lost note are shown, and the period and
    // amounts are not read.
    if (!flag(stats, "budget_enabled")) {
        return QStringLiteral("料金の上限はオフです") + lost;
    }
    const QString period = stats.value(QStringLiteral("budget_period")).toString();
    QString label;
    if (period == QLatin1String("session")) {
        label = QStringLiteral("1回の配信");
    } else if (period == QLatin1String("hours")) {
        // The hour count defaults to 1 when the key is missing; a value of 6 gives "6時間".
        label = QString::number(whole(stats, "budget_period_hours", 1)) + QStringLiteral("時間");
    } else if (period == QLatin1String("day")) {
        label = QStringLiteral("1日");
    } else if (period == QLatin1String("week")) {
        label = QStringLiteral("1週間");
    } else if (period == QLatin1String("month")) {
        label = QStringLiteral("1か月");
    } else {
        // An unknown or missing period still gets a generic label.
        label = QStringLiteral("選んだ期間");
    }
    QString suffix;
    // "Reached" takes precedence over "warning" when both flags are set.
    if (flag(stats, "budget_reached")) {
        suffix = QStringLiteral("（上限に達しました）");
    } else if (flag(stats, "budget_warning")) {
        suffix = QStringLiteral("（もうすぐ上限です）");
    }
    // The used amount has three decimals and the limit two. For example, 0.5 and 5 give "$0.500 /
    // $5.00", and the lost note always comes last.
    return label + QStringLiteral("の使用額（目安）：$")
        + QString::number(number(stats, "budget_used_usd", 0.0), 'f', 3) + QStringLiteral(" / $")
        + QString::number(number(stats, "budget_limit_usd", 0.0), 'f', 2) + suffix + lost;
}

int input_meter_value(double level)
{
    if (!std::isfinite(level)) {
        return 0;
    }
    // For example, 0.537 gives 53, 1.4 gives 100 and -0.2 gives 0.
    const double scaled = std::trunc(level * 100.0);
    return static_cast<int>(std::clamp(scaled, 0.0, 100.0));
}

QString plain_level_text(int value)
{
    return QStringLiteral("%1 / 100").arg(value);
}

QString interval_level_text(int value, double seconds, const QString& unit)
{
    return QStringLiteral("%1 / 100 ・ 約%2秒").arg(value).arg(round_half_to_even(seconds)) + unit;
}

QString response_length_description(int level)
{
    // The bands are 0–24, 25–49, 50–74, 75–89 and 90–100; out-of-range levels take the nearest end
    // band.
    const int clamped = std::clamp(level, 0, 100);
    if (clamped < 25) {
        return QStringLiteral("一言～1文");
    }
    if (clamped < 50) {
        return QStringLiteral("1文");
    }
    if (clamped < 75) {
        return QStringLiteral("1～2文");
    }
    if (clamped < 90) {
        return QStringLiteral("2文");
    }
    return QStringLiteral("2～3文");
}

int volume_slider_value(double volume)
{
    // For example, 0.375 becomes 37.5, which rounds to 38; values above 1.0 or below 0 stop at 100
    // or 0.
    return static_cast<int>(std::clamp<long long>(round_half_to_even(volume * 100.0), 0, 100));
}

} // namespace brivane
