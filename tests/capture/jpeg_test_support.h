#pragma once
// Helpers shared by the capture tests: deterministic test pictures and a libjpeg decoder.

#include "capture/bgr_frame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brivane::test {

// A smooth, noisy picture (gradients, a soft disc, pseudo-random grain), like a game scene.
BgrFrame photo_like(int width, int height, int pixel_bytes = 3, std::uint32_t seed = 1);
// Black strokes on white with one-pixel details, like text or a HUD.
BgrFrame text_like(int width, int height, int pixel_bytes = 3);
// Every pixel the same colour.
BgrFrame solid(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red, int pixel_bytes = 3);

struct DecodedJpeg {
    bool ok = false;
    std::string error;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // width × height × 3
};
DecodedJpeg decode_jpeg(const std::vector<std::uint8_t>& bytes);

// libjpeg's own encoding of a B, G, R frame, with or without optimised tables.
std::vector<std::uint8_t> encode_jpeg_directly(const BgrFrameView& frame, int quality, bool optimize_coding);

} // namespace brivane::test
