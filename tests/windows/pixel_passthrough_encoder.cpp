// Debian ships no MinGW build of libjpeg, so this test program links this stand-in for the JPEG
// encoder: it keeps the pixels uncompressed ("BGR3", width and height as 32-bit little-endian
// numbers, then packed blue, green, red rows), which lets the capture tests check the colours the
// worker delivered. The real encoder is tested on Linux and built by the Windows build.

#include "capture/jpeg_encoder.h"

namespace brivane {

struct JpegEncoder::State { };

JpegEncoder::JpegEncoder()
    : m_state(std::make_unique<State>())
{
}

JpegEncoder::~JpegEncoder() = default;

bool JpegEncoder::encode(const BgrFrameView& frame, int, std::vector<std::uint8_t>& out, std::string& error)
{
    if (!frame.is_valid()) {
        error = "invalid frame";
        return false;
    }
    out.assign({ 'B', 'G', 'R', '3' });
    for (const int value : { frame.width, frame.height }) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(value) >> shift));
        }
    }
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* pixel = frame.row(y);
        for (int x = 0; x < frame.width; ++x, pixel += frame.bytes_per_pixel) {
            out.insert(out.end(), pixel, pixel + 3);
        }
    }
    return true;
}

} // namespace brivane
