#pragma once
// Frames that other programs hand over as rows of four-byte pixels in one of several byte orders
// (the desktop's screen-cast streams), turned into the blue-green-red frames the rest of the
// capture path reads.

#include "capture/bgr_frame.h"

#include <cstddef>
#include <cstdint>

namespace brivane {

// The order of a pixel's four bytes in memory; "x" is a byte that is ignored (padding or alpha).
enum class PackedPixelOrder {
    bgrx,
    rgbx,
    xrgb,
    xbgr,
};

// Copies `width` x `height` pixels of `source` (rows `source_stride_bytes` apart) into `frame`,
// which is resized to 4 bytes per pixel, blue, green, red first. A frame of the same size keeps
// its memory.
void copy_packed_pixels(const std::uint8_t* source, std::size_t source_stride_bytes, int width, int height,
    PackedPixelOrder order, BgrFrame& frame);

} // namespace brivane
