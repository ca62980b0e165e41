#pragma once
// The capture target in a settings file's "capture" section, as keys beside the other capture
// fields: "target" ("monitor", "window" or "region"), "window_program", "window_title" and
// "region_x", "region_y", "region_width", "region_height". A section without them reads as the
// whole monitor, so older files keep their meaning.

#include "capture/capture_target.h"
#include "common/converters.h"

namespace brivane {

// Never fails: a missing or unusable key takes its default without touching its neighbours.
[[nodiscard]] CaptureTarget read_capture_target(const Json& section);
// Adds the keys, in the order above, to `section`.
void write_capture_target(const CaptureTarget& target, Json& section);

} // namespace brivane
