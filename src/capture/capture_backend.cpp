#include "capture/capture_backend.h"

#include <algorithm>

namespace brivane {

ScreenArea choose_screen_area(const std::vector<ScreenArea>& areas, int monitor_index)
{
    const std::size_t wanted = static_cast<std::size_t>(std::max(monitor_index, 0)) + 1;
    return areas[std::min(wanted, areas.size() - 1)];
}

} // namespace brivane
