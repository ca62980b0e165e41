#pragma once
// Lanczos (a = 3) downscaling of B, G, R pixels, computed exactly as the Pillow imaging library
// does for Image.LANCZOS: support widened by the downscale factor, coefficients normalised and
// turned into 22-bit fixed point, a horizontal pass over only the rows the vertical pass needs,
// rounded to 8 bits, then the vertical pass (interleaved row by row here, with identical results). Coefficients are
// kept per size pair and buffers are reused, so resizing frames of a steady size allocates nothing.

#include "capture/bgr_frame.h"

#include <cstdint>
#include <vector>

namespace brivane {

class LanczosResampler {
public:
    // Resizes `frame` to out_width × out_height. The result has 4 bytes per pixel (B, G, R, 0) and
    // stays valid until the next call.
    [[nodiscard]] BgrFrameView resize(const BgrFrameView& frame, int out_width, int out_height);

    // Fixed-point coefficients of one axis, public for tests.
    struct Axis {
        int in_size = -1;
        int out_size = -1;
        int kernel_size = 0;
        std::vector<int> first; // first input sample per output sample
        std::vector<int> count; // number of input samples per output sample
        std::vector<std::int32_t> coefficients; // out_size × kernel_size
        int paired_stride = 0;
        std::vector<std::int32_t> paired; // each coefficient four times (one per channel lane)
    };
    static void compute_axis(Axis& axis, int in_size, int out_size);

    // The vector (AVX2) loops are used where the processor has them; turning them off runs the
    // portable loops, so that tests can check that both give the same bytes. Process-wide.
    static void set_vector_loops_enabled(bool enabled);

private:
    void _horizontal(const BgrFrameView& frame, int y, std::uint8_t* out);

    Axis m_horizontal;
    Axis m_vertical;
    std::vector<std::uint8_t> m_intermediate;
    std::vector<std::uint8_t> m_output;
    std::vector<const std::uint8_t*> m_row_pointers;
    std::vector<std::int32_t> m_sums;
    std::vector<std::uint8_t> m_packed_row;
    std::vector<std::uint8_t> m_wide_row;
};

} // namespace brivane
