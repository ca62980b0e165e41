#pragma once

#include <string>

namespace brivane {

// The gate's answer: whether the AI may comment on its own now, and a short English reason.
struct ProactiveDecision {
    bool allowed = false;
    std::string reason;

    friend bool operator==(const ProactiveDecision&, const ProactiveDecision&) = default;
};

} // namespace brivane
