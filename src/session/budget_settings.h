#pragma once
// The `budget` section that both stacks' settings files carry: the spending limit and the window it
// applies to, as the budget tracker reads them. Reading never fails: a field the section lacks or
// holds badly takes its default, numbers are clamped to the bounds below.

#include "common/converters.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brivane {

// The longest period name kept, in code points.
inline constexpr std::size_t MAX_BUDGET_PERIOD_TEXT = 20;

struct BudgetSettings {
    bool enabled = true;
    // "session", "hours", "day", "week" or "month" (the stack's own list of periods); the tracker
    // takes anything else as "session".
    std::string period { "session" };
    int period_hours = 1; // 1 to 720
    double limit_usd = 0.5; // 0.01 to 10000.0

    friend bool operator==(const BudgetSettings&, const BudgetSettings&) = default;
};

// A period outside `periods` reads as the default period.
[[nodiscard]] BudgetSettings read_budget_settings(const Json& section, std::span<const std::string_view> periods);
[[nodiscard]] Json write_budget_settings(const BudgetSettings& budget);

} // namespace brivane
