#pragma once

#include <string>

namespace brivane {

// One budget window's state as the controllers show and act on it.
struct BudgetSnapshot {
    bool enabled = true;
    std::string period = "session";
    int period_hours = 1; // at least 1
    double used_usd = 0.0; // never negative
    double limit_usd = 0.5; // at least 0.01
    bool warning = false; // enabled and used >= 0.8 x limit
    bool reached = false; // enabled and used >= limit
    // Not empty when the ledger could not be read and this window was counted again from $0: the
    // log line that says so (the window shows its own text while this is set).
    std::string ledger_notice;

    friend bool operator==(const BudgetSnapshot&, const BudgetSnapshot&) = default;
};

} // namespace brivane
