#include "session/budget_settings.h"

#include "common/settings_fields.h"

#include <array>

namespace brivane {

namespace {

constexpr std::array<SettingsField<BudgetSettings>, 4> budget_fields(std::span<const std::string_view> periods)
{
    return { {
        bool_field("enabled", &BudgetSettings::enabled),
        text_field("period", &BudgetSettings::period, { .maximum = MAX_BUDGET_PERIOD_TEXT, .allowed = periods }),
        int_field("period_hours", &BudgetSettings::period_hours, 1, 720),
        float_field("limit_usd", &BudgetSettings::limit_usd, 0.01, 10000.0),
    } };
}

} // namespace

BudgetSettings read_budget_settings(const Json& section, std::span<const std::string_view> periods)
{
    return read_fields<BudgetSettings>(section, budget_fields(periods));
}

Json write_budget_settings(const BudgetSettings& budget)
{
    // The period list plays no part in writing.
    return write_fields(budget, budget_fields({}));
}

} // namespace brivane
