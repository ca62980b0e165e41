/*
 * Checks a BGR frame view, shrinks it with the Lanczos resampler when its longer side exceeds the
 * configured limit, and passes the result to the JPEG encoder. Every failure surfaces as a
 * std::runtime_error whose text starts with the Japanese conversion message. The resampler and the
 * encoder are members, so their buffers and coefficients carry over from one call to the next.
 */
#include "capture/image_processor.h"

#include "capture/jpeg_encoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace brivane {

namespace {

constexpr int MIN_LONG_EDGE = 320;
constexpr int MIN_QUALITY = 35;
constexpr int MAX_QUALITY = 95;
const std::string CONVERSION_FAILED = "画面を画像へ変換できません: ";

} // namespace

// Out-of-range settings are corrected rather than rejected: a long edge of 100 becomes 320, and a
// quality of 99 becomes 95.
ImageProcessor::ImageProcessor(int max_long_edge, int jpeg_quality)
    : m_max_long_edge(std::max(max_long_edge, MIN_LONG_EDGE))
    , m_jpeg_quality(std::clamp(jpeg_quality, MIN_QUALITY, MAX_QUALITY))
    , m_encoder(std::make_unique<JpegEncoder>())
{
}

ImageProcessor::~ImageProcessor() = default;

std::pair<int, int> ImageProcessor::target_size(int width, int height) const
{
    const int longer = std::max(width, height);
    if (longer <= m_max_long_edge) {
        return { width, height };
    }
    // Both sides use the same factor and are truncated, so 1920×1080 with a limit of 960 gives a
    // scale of 0.5 and 960×540; max(1, …) keeps a very thin frame from collapsing to zero.
    const double scale = static_cast<double>(m_max_long_edge) / longer;
    const int scaled_width = std::max(1, static_cast<int>(width * scale));
    const int scaled_height = std::max(1, static_cast<int>(height * scale));
    return { scaled_width, scaled_height };
}

std::vector<std::uint8_t> ImageProcessor::to_jpeg(const BgrFrameView& frame)
{
    if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0) {
        throw std::runtime_error(CONVERSION_FAILED + "empty frame (" + std::to_string(frame.width) + "x"
            + std::to_string(frame.height) + ")");
    }
    if (!frame.is_valid()) {
        throw std::runtime_error(CONVERSION_FAILED + "unsupported pixel layout ("
            + std::to_string(frame.bytes_per_pixel) + " bytes per pixel)");
    }
    const auto [width, height] = target_size(frame.width, frame.height);
    // When no resize is needed, the caller's own pixels are encoded directly; otherwise image
    // points into the resampler's buffer, which stays valid until its next resize.
    BgrFrameView image = frame;
    if (width != frame.width || height != frame.height) {
        image = m_resampler.resize(frame, width, height);
    }
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!m_encoder->encode(image, m_jpeg_quality, bytes, error)) {
        throw std::runtime_error(CONVERSION_FAILED + error);
    }
    return bytes;
}

} // namespace brivane
