#include "capture/lanczos_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace brivane {

namespace {

// Coefficients in 22-bit fixed point leave room for 8-bit samples and the sign in 32 bits.
constexpr int PRECISION_BITS = 32 - 8 - 2;
constexpr std::int32_t HALF = 1 << (PRECISION_BITS - 1);
constexpr double LANCZOS_SUPPORT = 3.0;

double sinc(double x)
{
    if (x == 0.0) {
        return 1.0;
    }
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos(double x)
{
    if (-LANCZOS_SUPPORT <= x && x < LANCZOS_SUPPORT) {
        return sinc(x) * sinc(x / LANCZOS_SUPPORT);
    }
    return 0.0;
}

inline std::uint8_t clip8(std::int32_t value)
{
    if (value >= (1 << PRECISION_BITS << 8)) {
        return 255;
    }
    if (value <= 0) {
        return 0;
    }
    return static_cast<std::uint8_t>(value >> PRECISION_BITS);
}

// One row, horizontally: every output pixel is a weighted sum of `count` neighbouring input pixels.
template <int InBytes>
void resample_row(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, int out_width,
    const int* __restrict first, const int* __restrict count, const std::int32_t* __restrict coefficients,
    int kernel_size)
{
    for (int x = 0; x < out_width; ++x) {
        const std::uint8_t* source = in + static_cast<std::ptrdiff_t>(first[x]) * InBytes;
        const std::int32_t* k = coefficients + static_cast<std::ptrdiff_t>(x) * kernel_size;
        const int taps = count[x];
        std::int32_t b = HALF;
        std::int32_t g = HALF;
        std::int32_t r = HALF;
        for (int t = 0; t < taps; ++t) {
            const std::uint8_t* pixel = source + static_cast<std::ptrdiff_t>(t) * InBytes;
            b += pixel[0] * k[t];
            g += pixel[1] * k[t];
            r += pixel[2] * k[t];
        }
        std::uint8_t* target = out + static_cast<std::ptrdiff_t>(x) * 4;
        target[0] = clip8(b);
        target[1] = clip8(g);
        target[2] = clip8(r);
        target[3] = 0;
    }
}

// One output row, vertically, over rows of `row_bytes` bytes: accumulate each input row in turn so
// that the inner loop runs over contiguous memory and vectorises.
void resample_column(const std::uint8_t* const* rows, int taps, const std::int32_t* __restrict k,
    std::int32_t* __restrict sums, std::uint8_t* __restrict out, std::size_t row_bytes)
{
    for (std::size_t i = 0; i < row_bytes; ++i) {
        sums[i] = HALF;
    }
    for (int t = 0; t < taps; ++t) {
        const std::uint8_t* __restrict row = rows[t];
        const std::int32_t weight = k[t];
        for (std::size_t i = 0; i < row_bytes; ++i) {
            sums[i] += row[i] * weight;
        }
    }
    for (std::size_t i = 0; i < row_bytes; ++i) {
        out[i] = clip8(sums[i]);
    }
}

} // namespace

void LanczosResampler::compute_axis(Axis& axis, int in_size, int out_size)
{
    if (axis.in_size == in_size && axis.out_size == out_size) {
        return;
    }
    const double scale = static_cast<double>(static_cast<float>(in_size)) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = LANCZOS_SUPPORT * filter_scale;
    const int kernel_size = static_cast<int>(std::ceil(support)) * 2 + 1;
    axis.kernel_size = kernel_size;
    axis.first.assign(static_cast<std::size_t>(out_size), 0);
    axis.count.assign(static_cast<std::size_t>(out_size), 0);
    axis.coefficients.assign(static_cast<std::size_t>(out_size) * static_cast<std::size_t>(kernel_size), 0);
    std::vector<double> weights(static_cast<std::size_t>(kernel_size));
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = (xx + 0.5) * scale;
        const double inverse_scale = 1.0 / filter_scale;
        // Truncation towards zero after adding 0.5, as the reference rounds.
        int x_min = static_cast<int>(center - support + 0.5);
        x_min = std::max(x_min, 0);
        int x_max = static_cast<int>(center + support + 0.5);
        x_max = std::min(x_max, in_size);
        const int taps = x_max - x_min;
        double total = 0.0;
        for (int x = 0; x < taps; ++x) {
            const double w = lanczos((x + x_min - center + 0.5) * inverse_scale);
            weights[static_cast<std::size_t>(x)] = w;
            total += w;
        }
        std::int32_t* k = axis.coefficients.data() + static_cast<std::ptrdiff_t>(xx) * kernel_size;
        for (int x = 0; x < taps; ++x) {
            double w = weights[static_cast<std::size_t>(x)];
            if (total != 0.0) {
                w /= total;
            }
            const double fixed = w * (1 << PRECISION_BITS);
            k[x] = static_cast<std::int32_t>(w < 0 ? -0.5 + fixed : 0.5 + fixed);
        }
        axis.first[static_cast<std::size_t>(xx)] = x_min;
        axis.count[static_cast<std::size_t>(xx)] = taps;
    }
    axis.in_size = in_size;
    axis.out_size = out_size;
}

BgrFrameView LanczosResampler::resize(const BgrFrameView& frame, int out_width, int out_height)
{
    const bool horizontal = out_width != frame.width;
    const bool vertical = out_height != frame.height;
    const std::size_t out_row_bytes = static_cast<std::size_t>(out_width) * 4;
    m_output.resize(out_row_bytes * static_cast<std::size_t>(out_height));

    // Source rows for the vertical pass: the horizontally resampled rows, or the frame itself.
    const std::uint8_t* source = frame.data;
    std::size_t source_stride = frame.row_stride_bytes;
    int source_pixel_bytes = frame.bytes_per_pixel;
    int row_offset = 0;

    if (vertical) {
        compute_axis(m_vertical, frame.height, out_height);
    }
    if (horizontal) {
        compute_axis(m_horizontal, frame.width, out_width);
        // Only the input rows that the vertical pass reads are resampled.
        int first_row = 0;
        int end_row = frame.height;
        if (vertical) {
            first_row = m_vertical.first.front();
            end_row = m_vertical.first.back() + m_vertical.count.back();
        }
        const int rows = end_row - first_row;
        std::uint8_t* target = m_output.data();
        if (vertical) {
            m_intermediate.resize(out_row_bytes * static_cast<std::size_t>(rows));
            target = m_intermediate.data();
        }
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* in = frame.row(first_row + y);
            std::uint8_t* out = target + static_cast<std::size_t>(y) * out_row_bytes;
            if (frame.bytes_per_pixel == 4) {
                resample_row<4>(in, out, out_width, m_horizontal.first.data(), m_horizontal.count.data(),
                    m_horizontal.coefficients.data(), m_horizontal.kernel_size);
            } else {
                resample_row<3>(in, out, out_width, m_horizontal.first.data(), m_horizontal.count.data(),
                    m_horizontal.coefficients.data(), m_horizontal.kernel_size);
            }
        }
        if (!vertical) {
            return BgrFrameView { m_output.data(), out_width, out_height, 4, out_row_bytes };
        }
        source = m_intermediate.data();
        source_stride = out_row_bytes;
        source_pixel_bytes = 4;
        row_offset = first_row;
    }

    if (!vertical && !horizontal) {
        for (int y = 0; y < out_height; ++y) {
            const std::uint8_t* in = frame.row(y);
            std::uint8_t* out = m_output.data() + static_cast<std::size_t>(y) * out_row_bytes;
            for (int x = 0; x < out_width; ++x) {
                std::memcpy(out + static_cast<std::ptrdiff_t>(x) * 4,
                    in + static_cast<std::ptrdiff_t>(x) * frame.bytes_per_pixel, 3);
                out[x * 4 + 3] = 0;
            }
        }
        return BgrFrameView { m_output.data(), out_width, out_height, 4, out_row_bytes };
    }

    // Vertical pass. Its input rows are whole rows of out_width pixels when the horizontal pass ran;
    // otherwise the frame's own rows (same width), whose pixels may be 3 bytes: those are widened.
    const std::size_t source_row_bytes
        = static_cast<std::size_t>(out_width) * static_cast<std::size_t>(source_pixel_bytes);
    m_row_pointers.resize(static_cast<std::size_t>(m_vertical.kernel_size));
    m_sums.resize(source_row_bytes);
    if (source_pixel_bytes != 4) {
        m_packed_row.resize(source_row_bytes);
    }
    for (int yy = 0; yy < out_height; ++yy) {
        const int taps = m_vertical.count[static_cast<std::size_t>(yy)];
        const int first = m_vertical.first[static_cast<std::size_t>(yy)] - row_offset;
        for (int t = 0; t < taps; ++t) {
            m_row_pointers[static_cast<std::size_t>(t)] = source + static_cast<std::size_t>(first + t) * source_stride;
        }
        const std::int32_t* k
            = m_vertical.coefficients.data() + static_cast<std::ptrdiff_t>(yy) * m_vertical.kernel_size;
        std::uint8_t* out = m_output.data() + static_cast<std::size_t>(yy) * out_row_bytes;
        if (source_pixel_bytes == 4) {
            resample_column(m_row_pointers.data(), taps, k, m_sums.data(), out, out_row_bytes);
        } else {
            resample_column(m_row_pointers.data(), taps, k, m_sums.data(), m_packed_row.data(), source_row_bytes);
            for (int x = 0; x < out_width; ++x) {
                std::memcpy(out + static_cast<std::ptrdiff_t>(x) * 4,
                    m_packed_row.data() + static_cast<std::ptrdiff_t>(x) * 3, 3);
                out[x * 4 + 3] = 0;
            }
        }
    }
    return BgrFrameView { m_output.data(), out_width, out_height, 4, out_row_bytes };
}

} // namespace brivane
