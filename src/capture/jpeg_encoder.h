#pragma once
// JPEG encoding through libjpeg(-turbo), with optimised entropy-coding tables. The compressor and
// the output buffer are kept between calls.

#include "capture/bgr_frame.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brivane {

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes the B, G, R pixels of `frame` at `quality` (1 to 100). On failure returns false with
    // libjpeg's message in `error`.
    [[nodiscard]] bool encode(
        const BgrFrameView& frame, int quality, std::vector<std::uint8_t>& out, std::string& error);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace brivane
