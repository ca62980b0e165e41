#pragma once

#include <string>
#include <vector>

namespace brivane {

struct ScreenArea;

// One monitor as the windows list it; `index` is what the capture settings store.
struct MonitorInfo {
    int index = 0;
    std::string name;
    int width = 0; // 0 when not available
    int height = 0; // 0 when not available

    // "Monitor 1  ·  1920×1080", or "…  ·  サイズ未取得" without a size.
    [[nodiscard]] std::string display_name() const;
};

// The name used when no monitor can be listed.
inline constexpr const char* PLACEHOLDER_MONITOR_NAME = "Primary monitor (capture backend required)";

// The monitors of this machine, from the platform's fallback grabber. Never empty: without a usable
// capture backend the list is the single placeholder entry (index 0, size 0 × 0).
[[nodiscard]] std::vector<MonitorInfo> list_monitors();

// The same rule applied to a grabber's area list, whose first entry covers the whole desktop and is
// skipped; `ok` false (the grabber failed) or no single monitor gives the placeholder entry.
[[nodiscard]] std::vector<MonitorInfo> monitors_from_areas(bool ok, const std::vector<ScreenArea>& areas);

} // namespace brivane
