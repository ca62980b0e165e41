#pragma once
// Shrinks a frame to a maximum long edge and encodes it as JPEG. Buffers and resampling
// coefficients are kept between calls. Used by one thread at a time.

#include "capture/bgr_frame.h"
#include "capture/lanczos_resampler.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace brivane {

class JpegEncoder;

class ImageProcessor {
public:
    explicit ImageProcessor(int max_long_edge = 960, int jpeg_quality = 65);
    ~ImageProcessor();
    ImageProcessor(const ImageProcessor&) = delete;
    ImageProcessor& operator=(const ImageProcessor&) = delete;

    // The JPEG bytes of the frame, resized when its longer side exceeds max_long_edge. Throws
    // std::runtime_error with a Japanese message when the frame cannot be turned into an image or
    // encoding fails.
    [[nodiscard]] std::vector<std::uint8_t> to_jpeg(const BgrFrameView& frame);

    // The size a frame of width × height is encoded at.
    [[nodiscard]] std::pair<int, int> target_size(int width, int height) const;

    [[nodiscard]] int max_long_edge() const { return m_max_long_edge; }
    [[nodiscard]] int jpeg_quality() const { return m_jpeg_quality; }

private:
    int m_max_long_edge;
    int m_jpeg_quality;
    LanczosResampler m_resampler;
    std::unique_ptr<JpegEncoder> m_encoder;
};

} // namespace brivane
