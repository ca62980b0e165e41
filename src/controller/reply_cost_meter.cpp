#include "controller/reply_cost_meter.h"

#include <algorithm>
#include <cstdio>

namespace brivane {

std::int64_t usage_token_count(const Json& usage, std::string_view key)
{
    constexpr std::int64_t MAX_TOKEN_COUNT = std::int64_t { 1 } << 53;
    const Json& value = json_field(usage, key);
    if (value.is_number_unsigned()) {
        const auto count = value.get<std::uint64_t>();
        return count <= static_cast<std::uint64_t>(MAX_TOKEN_COUNT) ? static_cast<std::int64_t>(count) : 0;
    }
    if (value.is_number_integer()) {
        const auto count = value.get<std::int64_t>();
        return count >= 0 && count <= MAX_TOKEN_COUNT ? count : 0;
    }
    if (value.is_number_float()) {
        const double count = value.get<double>();
        // NaN fails both comparisons.
        return count >= 0.0 && count <= static_cast<double>(MAX_TOKEN_COUNT) ? static_cast<std::int64_t>(count) : 0;
    }
    return 0;
}

void ReplyCostMeter::reset()
{
    std::lock_guard lock(m_mutex);
    m_cost_at_last_reply = 0.0;
}

std::string ReplyCostMeter::reply_line(double session_cost_usd, std::int64_t input_tokens, std::int64_t output_tokens)
{
    double reply_cost = 0.0;
    {
        std::lock_guard lock(m_mutex);
        // A price lowered mid-session can shrink the estimate; a reply never costs less than 0.
        reply_cost = std::max(0.0, session_cost_usd - m_cost_at_last_reply);
        m_cost_at_last_reply = session_cost_usd;
    }
    char cost[32];
    std::snprintf(cost, sizeof cost, "%.4f", reply_cost);
    return "Reply cost \u2248 $" + std::string(cost) + " \u00b7 tokens in " + std::to_string(input_tokens) + " / out "
        + std::to_string(output_tokens);
}

} // namespace brivane
