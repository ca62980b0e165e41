#pragma once
// Screen frames as the capture backends deliver them: rows of pixels whose first three bytes are
// blue, green and red. A pixel may carry a fourth byte (X11 and GDI grabs are 4 bytes per pixel);
// it is ignored, exactly as if the frame had been cut down to its first three channels.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brivane {

// A borrowed frame. The memory belongs to whoever produced it (a backend keeps it valid until its
// next grab or its close).
struct BgrFrameView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int bytes_per_pixel = 3; // 3 (B, G, R) or 4 (B, G, R, unused)
    std::size_t row_stride_bytes = 0;

    [[nodiscard]] bool is_valid() const
    {
        return data != nullptr && width > 0 && height > 0 && (bytes_per_pixel == 3 || bytes_per_pixel == 4)
            && row_stride_bytes >= static_cast<std::size_t>(width) * static_cast<std::size_t>(bytes_per_pixel);
    }

    [[nodiscard]] const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * row_stride_bytes; }
};

// An owned, tightly packed frame (tests, benchmarks, backends that copy).
struct BgrFrame {
    int width = 0;
    int height = 0;
    int bytes_per_pixel = 3;
    std::vector<std::uint8_t> pixels;

    BgrFrame() = default;
    BgrFrame(int frame_width, int frame_height, int pixel_bytes = 3)
        : width(frame_width)
        , height(frame_height)
        , bytes_per_pixel(pixel_bytes)
        , pixels(static_cast<std::size_t>(frame_width) * static_cast<std::size_t>(frame_height)
              * static_cast<std::size_t>(pixel_bytes))
    {
    }

    [[nodiscard]] std::uint8_t* pixel(int x, int y)
    {
        return pixels.data()
            + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x))
            * static_cast<std::size_t>(bytes_per_pixel);
    }

    [[nodiscard]] BgrFrameView view() const
    {
        return BgrFrameView { pixels.data(), width, height, bytes_per_pixel,
            static_cast<std::size_t>(width) * static_cast<std::size_t>(bytes_per_pixel) };
    }
};

} // namespace brivane
