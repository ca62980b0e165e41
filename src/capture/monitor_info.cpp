/*
 * Builds the monitor list shown to users from the platform's screen areas, falls back to a single
 * placeholder entry, and formats each entry for display.
 */
#include "capture/monitor_info.h"

#include "capture/capture_backend.h"

namespace brivane {

std::string MonitorInfo::display_name() const
{
    std::string text = name + "  ·  ";
    // A zero in either dimension counts as unknown and shows the Japanese 'size not available'
    // text.
    if (width != 0 && height != 0) {
        text += std::to_string(width) + "×" + std::to_string(height);
    } else {
        text += "サイズ未取得";
    }
    return text;
}

std::vector<MonitorInfo> monitors_from_areas(bool ok, const std::vector<ScreenArea>& areas)
{
    std::vector<MonitorInfo> monitors;
    if (ok) {
        // Entry 0 is the whole desktop.
        for (std::size_t i = 1; i < areas.size(); ++i) {
            const int index = static_cast<int>(i - 1);
            monitors.push_back(
                MonitorInfo { index, "Monitor " + std::to_string(index + 1), areas[i].width, areas[i].height });
        }
    }
    if (monitors.empty()) {
        monitors.push_back(MonitorInfo { 0, PLACEHOLDER_MONITOR_NAME, 0, 0 });
    }
    return monitors;
}

std::vector<MonitorInfo> list_monitors()
{
    std::vector<ScreenArea> areas;
    // The error text goes unused; only ok and the areas decide the result.
    std::string error;
    const bool ok = platform_screen_areas(areas, error);
    return monitors_from_areas(ok, areas);
}

} // namespace brivane
