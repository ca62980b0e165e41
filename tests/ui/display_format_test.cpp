#include "ui/display_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace brivane {
namespace {

TEST(DisplayFormat, SessionClockCutsFractionsAndGrowsPastTwoHourDigits)
{
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        { 0.0, "00:00:00" },
        { 125.9, "00:02:05" },
        { 3599.99, "00:59:59" },
        { 360000.0, "100:00:00" },
        { -3.0, "00:00:00" },
        { std::numeric_limits<double>::quiet_NaN(), "00:00:00" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_session_clock(c.seconds), QString::fromUtf8(c.expected)) << c.seconds;
    }
}

TEST(DisplayFormat, CostHasThreeDecimals)
{
    EXPECT_EQ(format_cost_usd(0.0004), QStringLiteral("$0.000"));
    EXPECT_EQ(format_cost_usd(0.0125), QStringLiteral("$0.013"));
    EXPECT_EQ(format_cost_usd(12.0), QStringLiteral("$12.000"));
}

TEST(DisplayFormat, BudgetLine)
{
    auto line = [](QVariantMap stats) { return format_budget_line(stats); };
    const QVariantMap base { { "budget_enabled", true }, { "budget_used_usd", 0.1234 }, { "budget_limit_usd", 0.5 } };
    auto with = [&base](std::initializer_list<std::pair<const char*, QVariant>> extra) {
        QVariantMap map = base;
        for (const auto& [key, value] : extra) {
            map.insert(QString::fromLatin1(key), value);
        }
        return map;
    };

    EXPECT_EQ(line({}), QStringLiteral("料金の上限はオフです"));
    EXPECT_EQ(
        line({ { "budget_enabled", false }, { "budget_period", "day" } }), QStringLiteral("料金の上限はオフです"));

    const struct {
        QVariantMap stats;
        const char* expected;
    } cases[] = {
        { with({ { "budget_period", "session" } }), "1回の配信の使用額（目安）：$0.123 / $0.50" },
        { with({ { "budget_period", "hours" }, { "budget_period_hours", 3 } }),
            "3時間の使用額（目安）：$0.123 / $0.50" },
        { with({ { "budget_period", "hours" } }), "1時間の使用額（目安）：$0.123 / $0.50" },
        { with({ { "budget_period", "day" } }), "1日の使用額（目安）：$0.123 / $0.50" },
        { with({ { "budget_period", "week" } }), "1週間の使用額（目安）：$0.123 / $0.50" },
        { with({ { "budget_period", "month" } }), "1か月の使用額（目安）：$0.123 / $0.50" },
        { with({ { "budget_period", "fortnight" } }), "選んだ期間の使用額（目安）：$0.123 / $0.50" },
        { with({}), "選んだ期間の使用額（目安）：$0.123 / $0.50" },
        { with({ { "budget_period", "day" }, { "budget_warning", true } }),
            "1日の使用額（目安）：$0.123 / $0.50（もうすぐ上限です）" },
        { with({ { "budget_period", "day" }, { "budget_warning", true }, { "budget_reached", true } }),
            "1日の使用額（目安）：$0.123 / $0.50（上限に達しました）" },
        { QVariantMap { { "budget_enabled", true }, { "budget_period", "week" } },
            "1週間の使用額（目安）：$0.000 / $0.00" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line(c.stats), QString::fromUtf8(c.expected));
    }
}

TEST(DisplayFormat, InputMeterCutsThenHoldsInRange)
{
    const struct {
        double level;
        int expected;
    } cases[] = { { 1.7, 100 }, { -0.2, 0 }, { 0.999, 99 }, { 0.5, 50 }, { 1.0, 100 },
        { std::numeric_limits<double>::quiet_NaN(), 0 } };
    for (const auto& c : cases) {
        EXPECT_EQ(input_meter_value(c.level), c.expected) << c.level;
    }
}

TEST(DisplayFormat, RoundingIsHalfToEven)
{
    EXPECT_EQ(round_half_to_even(55.5), 56);
    EXPECT_EQ(round_half_to_even(46.5), 46);
    EXPECT_EQ(round_half_to_even(37.5), 38);
    EXPECT_EQ(round_half_to_even(20.4999), 20);
    EXPECT_EQ(round_half_to_even(20.5001), 21);
    // Stored volumes that are not exact in binary still land on the intended step.
    EXPECT_EQ(volume_slider_value(0.29), 29);
    EXPECT_EQ(volume_slider_value(0.57), 57);
    EXPECT_EQ(volume_slider_value(0.58), 58);
    EXPECT_EQ(volume_slider_value(1.5), 100);
}

TEST(DisplayFormat, ResponseLengthDescriptionBoundaries)
{
    const struct {
        int level;
        const char* expected;
    } cases[] = { { -5, "一言～1文" }, { 24, "一言～1文" }, { 25, "1文" }, { 49, "1文" }, { 50, "1～2文" },
        { 74, "1～2文" }, { 75, "2文" }, { 89, "2文" }, { 90, "2～3文" }, { 100, "2～3文" }, { 130, "2～3文" } };
    for (const auto& c : cases) {
        EXPECT_EQ(response_length_description(c.level), QString::fromUtf8(c.expected)) << c.level;
    }
}

} // namespace
} // namespace brivane
