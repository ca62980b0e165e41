/*
 * Repacks rows of 4-byte pixels in any of four byte orders into a BgrFrame of B, G, R, 0,
 * following the source stride row by row.
 */
#include "capture/packed_pixels.h"

#include <cstring>

namespace brivane {

namespace {

// Where blue, green and red sit within a pixel of each order.
struct ChannelOffsets {
    int blue;
    int green;
    int red;
};

// Byte positions for each order: in xrgb, byte 0 is ignored and red, green and blue follow it, so
// blue is at offset 3.
constexpr ChannelOffsets offsets_of(PackedPixelOrder order)
{
    switch (order) {
    case PackedPixelOrder::bgrx:
        return { 0, 1, 2 };
    case PackedPixelOrder::rgbx:
        return { 2, 1, 0 };
    case PackedPixelOrder::xrgb:
        return { 3, 2, 1 };
    case PackedPixelOrder::xbgr:
        return { 1, 2, 3 };
    }
    // Reached only for a value outside the enum, which is treated as bgrx.
    return { 0, 1, 2 };
}

} // namespace

void copy_packed_pixels(const std::uint8_t* source, std::size_t source_stride_bytes, int width, int height,
    PackedPixelOrder order, BgrFrame& frame)
{
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    // The frame is reallocated only when its size or layout changes, so a steady stream reuses its
    // memory.
    if (frame.width != width || frame.height != height || frame.bytes_per_pixel != 4) {
        frame = BgrFrame(width, height, 4);
    }
    for (int y = 0; y < height; ++y) {
        // Source rows may be further apart than the pixels fill, while the frame's rows are packed
        // at width·4 bytes.
        const std::uint8_t* in = source + static_cast<std::size_t>(y) * source_stride_bytes;
        std::uint8_t* out = frame.pixels.data() + static_cast<std::size_t>(y) * row_bytes;
        // bgrx already matches, so the whole row is copied, fourth byte included as it came.
        if (order == PackedPixelOrder::bgrx) {
            std::memcpy(out, in, row_bytes);
            continue;
        }
        const ChannelOffsets at = offsets_of(order);
        for (int x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[at.blue];
            out[1] = in[at.green];
            out[2] = in[at.red];
            out[3] = 0;
        }
    }
}

} // namespace brivane
