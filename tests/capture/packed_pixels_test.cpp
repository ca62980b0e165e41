// Four-byte pixels of each order the screen-cast stream may deliver come out blue, green, red.

#include "capture/packed_pixels.h"

#include <gtest/gtest.h>

#include <array>

namespace brivane {
namespace {

TEST(PackedPixels, EachOrderBecomesBlueGreenRedAndPaddingIsSkipped)
{
    // Two rows of two pixels, each row followed by 4 bytes of padding. The pixels are, as blue,
    // green, red: (1,2,3) (4,5,6) / (7,8,9) (10,11,12); the ignored byte is 0xee.
    const struct {
        PackedPixelOrder order;
        std::array<std::uint8_t, 24> bytes;
    } cases[] = {
        { PackedPixelOrder::bgrx,
            { 1, 2, 3, 0xee, 4, 5, 6, 0xee, 0, 0, 0, 0, 7, 8, 9, 0xee, 10, 11, 12, 0xee, 0, 0, 0, 0 } },
        { PackedPixelOrder::rgbx,
            { 3, 2, 1, 0xee, 6, 5, 4, 0xee, 0, 0, 0, 0, 9, 8, 7, 0xee, 12, 11, 10, 0xee, 0, 0, 0, 0 } },
        { PackedPixelOrder::xrgb,
            { 0xee, 3, 2, 1, 0xee, 6, 5, 4, 0, 0, 0, 0, 0xee, 9, 8, 7, 0xee, 12, 11, 10, 0, 0, 0, 0 } },
        { PackedPixelOrder::xbgr,
            { 0xee, 1, 2, 3, 0xee, 4, 5, 6, 0, 0, 0, 0, 0xee, 7, 8, 9, 0xee, 10, 11, 12, 0, 0, 0, 0 } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(static_cast<int>(row.order));
        BgrFrame frame(1, 1, 3); // the wrong shape: made over
        copy_packed_pixels(row.bytes.data(), 12, 2, 2, row.order, frame);
        ASSERT_EQ(frame.width, 2);
        ASSERT_EQ(frame.height, 2);
        ASSERT_EQ(frame.bytes_per_pixel, 4);
        ASSERT_TRUE(frame.view().is_valid());
        std::uint8_t expected_blue = 1;
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 2; ++x) {
                const std::uint8_t* pixel = frame.pixel(x, y);
                EXPECT_EQ(pixel[0], expected_blue) << x << "," << y;
                EXPECT_EQ(pixel[1], expected_blue + 1) << x << "," << y;
                EXPECT_EQ(pixel[2], expected_blue + 2) << x << "," << y;
                expected_blue += 3;
            }
        }
    }
}

} // namespace
} // namespace brivane
