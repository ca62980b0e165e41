/*
 * Resamples BGR frames with a Lanczos-3 kernel in integer fixed point, in two separable passes.
 * compute_axis turns each output position into a first input index, a tap count and normalised
 * 22-bit coefficients, and caches them per in/out size pair in an Axis. resize picks a plain copy,
 * a horizontal-only, a vertical-only or a two-pass path, and the per-row kernels choose at run
 * time between AVX2 and scalar loops that give the same bytes. All scratch vectors are mutable
 * members shared by every call on one resampler.
 */
#include "capture/lanczos_resampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Enabled only on x86-64 with GCC or Clang, which provide the target attribute and
// __builtin_cpu_supports used below.
#define BRIVANE_RESAMPLE_AVX2 1
#include <immintrin.h>
#else
#define BRIVANE_RESAMPLE_AVX2 0
#endif

namespace brivane {

namespace {

// Coefficients in 22-bit fixed point leave room for 8-bit samples and the sign in 32 bits.
constexpr int PRECISION_BITS = 32 - 8 - 2;
// HALF is 0.5 on the 22-bit scale; it is added before the final shift so that truncation rounds to
// the nearest value.
constexpr std::int32_t HALF = 1 << (PRECISION_BITS - 1);
// The kernel is zero outside [-3, 3) input samples, widened when downscaling.
constexpr double LANCZOS_SUPPORT = 3.0;

double sinc(double x)
{
    // sinc(0) is the limit 1; the division would give 0/0.
    if (x == 0.0) {
        return 1.0;
    }
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos(double x)
{
    // The interval is half-open: x = 3 gives 0, while x = -3 goes through the formula, whose value
    // is near 0.
    if (-LANCZOS_SUPPORT <= x && x < LANCZOS_SUPPORT) {
        return sinc(x) * sinc(x / LANCZOS_SUPPORT);
    }
    return 0.0;
}

inline std::uint8_t clip8(std::int32_t value)
{
    // Sums at or above 256 << 22 (2^30) saturate to 255, and negative sums from the kernel's
    // negative lobes clamp to 0; otherwise the 22 fraction bits are dropped, so 100 << 22 gives
    // 100.
    if (value >= (1 << PRECISION_BITS << 8)) {
        return 255;
    }
    if (value <= 0) {
        return 0;
    }
    return static_cast<std::uint8_t>(value >> PRECISION_BITS);
}

using Axis = LanczosResampler::Axis;

// One row of 4-byte pixels, horizontally: every output pixel is a weighted sum of `count`
// neighbouring input pixels.
void horizontal_row_scalar(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, const Axis& axis)
{
    // in always has 4 bytes per pixel here because _horizontal widens 3-byte rows first; the
    // fourth byte is not read and is written as 0.
    for (int x = 0; x < axis.out_size; ++x) {
        const std::uint8_t* source = in + static_cast<std::ptrdiff_t>(axis.first[static_cast<std::size_t>(x)]) * 4;
        const std::int32_t* k = axis.coefficients.data() + static_cast<std::ptrdiff_t>(x) * axis.kernel_size;
        const int taps = axis.count[static_cast<std::size_t>(x)];
        // Starting at HALF makes clip8's shift round instead of truncate.
        std::int32_t b = HALF;
        std::int32_t g = HALF;
        std::int32_t r = HALF;
        for (int t = 0; t < taps; ++t) {
            const std::uint8_t* pixel = source + static_cast<std::ptrdiff_t>(t) * 4;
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

// One output row, vertically, over rows of `row_bytes` bytes.
void vertical_row_scalar(const std::uint8_t* const* rows, int taps, const std::int32_t* __restrict k,
    std::int32_t* __restrict sums, std::uint8_t* __restrict out, std::size_t row_bytes)
{
    // sums is caller-provided scratch with row_bytes entries; each byte of the row, whatever its
    // channel, gets the same weight.
    for (std::size_t i = 0; i < row_bytes; ++i) {
        sums[i] = HALF;
    }
    // Taps are the outer loop and bytes the inner one, so each input row is streamed once per
    // output row.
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

#if BRIVANE_RESAMPLE_AVX2

// The same sums with eight 32-bit lanes: exact integer arithmetic, so the result is identical.
// clip8 becomes min(max(v, 0), 2^30 − 1) >> 22.
__attribute__((target("avx2"))) inline __m256i clip8_lanes(__m256i sums)
{
    sums = _mm256_max_epi32(sums, _mm256_setzero_si256());
    sums = _mm256_min_epi32(sums, _mm256_set1_epi32((1 << PRECISION_BITS << 8) - 1));
    return _mm256_srai_epi32(sums, PRECISION_BITS);
}

// Eight bytes as eight 32-bit lanes.
#define widen8(bytes) _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)))

__attribute__((target("avx2"))) void horizontal_row_avx2(
    const std::uint8_t* __restrict in, std::uint8_t* __restrict out, const Axis& axis)
{
    // These 128-bit constants are applied after the two 256-bit halves have been folded into one.
    const __m128i half = _mm_set1_epi32(HALF);
    const __m128i low = _mm_setzero_si128();
    const __m128i high = _mm_set1_epi32((1 << PRECISION_BITS << 8) - 1);
    for (int x = 0; x < axis.out_size; ++x) {
        const std::uint8_t* source = in + static_cast<std::ptrdiff_t>(axis.first[static_cast<std::size_t>(x)]) * 4;
        const int taps = axis.count[static_cast<std::size_t>(x)];
        const std::int32_t* pairs = axis.paired.data() + static_cast<std::ptrdiff_t>(x) * axis.paired_stride;
        // Two neighbouring pixels per step: lanes 0-3 the first pixel's channels, 4-7 the second's.
        __m256i sums = _mm256_setzero_si256();
        int t = 0;
        // paired holds each weight four times, so one multiply weights two pixels' B, G, R and pad
        // bytes, lanes 0–3 by k[t] and lanes 4–7 by k[t+1]; widen8 reads the 8 bytes of pixels t
        // and t+1.
        for (; t + 2 <= taps; t += 2) {
            const __m256i pixels = widen8(source + static_cast<std::ptrdiff_t>(t) * 4);
            const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + t * 4));
            sums = _mm256_add_epi32(sums, _mm256_mullo_epi32(pixels, weights));
        }
        // Folding the halves adds pixel t's lanes to pixel t+1's, leaving a single B, G, R, pad
        // sum.
        __m128i total = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        // With an odd tap count one pixel is left over, and it is weighted with its plain
        // coefficient.
        if (t < taps) {
            std::int32_t word = 0;
            std::memcpy(&word, source + static_cast<std::ptrdiff_t>(t) * 4, 4);
            const __m128i pixel = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(word));
            const std::int32_t weight = axis.coefficients[static_cast<std::size_t>(x) * axis.kernel_size + t];
            total = _mm_add_epi32(total, _mm_mullo_epi32(pixel, _mm_set1_epi32(weight)));
        }
        // HALF is added only now: seeding both halves of sums with it would count it twice when
        // they fold.
        total = _mm_add_epi32(total, half);
        // This is the same clamp as clip8, [0, 2^30 − 1] followed by a shift of 22, so each lane
        // ends up in 0–255.
        total = _mm_srai_epi32(_mm_min_epi32(_mm_max_epi32(total, low), high), PRECISION_BITS);
        const __m128i words = _mm_packus_epi32(total, total);
        const std::uint32_t packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
        // The packs saturate to bytes, and the mask clears the fourth byte, so pixels come out as
        // B, G, R, 0 just as in the scalar loop.
        const std::uint32_t bgr = packed & 0x00ffffffU;
        std::memcpy(out + static_cast<std::ptrdiff_t>(x) * 4, &bgr, 4);
    }
}

__attribute__((target("avx2"))) void vertical_row_avx2(const std::uint8_t* const* rows, int taps,
    const std::int32_t* __restrict k, std::uint8_t* __restrict out, std::size_t row_bytes)
{
    const __m256i half = _mm256_set1_epi32(HALF);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    // Each step handles 32 bytes as four groups of eight 32-bit sums; the bytes left over at the
    // end of the row go through the scalar tail below.
    for (; i + 32 <= row_bytes; i += 32) {
        __m256i s0 = half;
        __m256i s1 = half;
        __m256i s2 = half;
        __m256i s3 = half;
        for (int t = 0; t < taps; ++t) {
            const __m256i weight = _mm256_set1_epi32(k[t]);
            const std::uint8_t* row = rows[t] + i;
            s0 = _mm256_add_epi32(s0, _mm256_mullo_epi32(widen8(row + 0), weight));
            s1 = _mm256_add_epi32(s1, _mm256_mullo_epi32(widen8(row + 8), weight));
            s2 = _mm256_add_epi32(s2, _mm256_mullo_epi32(widen8(row + 16), weight));
            s3 = _mm256_add_epi32(s3, _mm256_mullo_epi32(widen8(row + 24), weight));
        }
        const __m256i words01 = _mm256_packus_epi32(clip8_lanes(s0), clip8_lanes(s1));
        const __m256i words23 = _mm256_packus_epi32(clip8_lanes(s2), clip8_lanes(s3));
        // The packs work per 128-bit half; put the 4-byte groups back in order.
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words01, words23), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    }
    // The tail holds fewer than 32 bytes, e.g. 8 for a 40-byte row, and is computed exactly as in
    // vertical_row_scalar.
    for (; i < row_bytes; ++i) {
        std::int32_t sum = HALF;
        for (int t = 0; t < taps; ++t) {
            sum += rows[t][i] * k[t];
        }
        out[i] = clip8(sum);
    }
}

#undef widen8

// Set by set_vector_loops_enabled; relaxed loads suffice because the flag only chooses between
// loops that produce the same bytes.
std::atomic<bool> g_vector_loops_enabled { true };

bool cpu_has_avx2()
{
    // CPU support is probed once, on the first call, while the enable flag is read on every call.
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available && g_vector_loops_enabled.load(std::memory_order_relaxed);
}

#endif

void horizontal_row(const std::uint8_t* in, std::uint8_t* out, const Axis& axis)
{
#if BRIVANE_RESAMPLE_AVX2
    if (cpu_has_avx2()) {
        horizontal_row_avx2(in, out, axis);
        return;
    }
#endif
    horizontal_row_scalar(in, out, axis);
}

// The AVX2 path ignores sums because it keeps its partial sums in registers.
void vertical_row(const std::uint8_t* const* rows, int taps, const std::int32_t* k, std::int32_t* sums,
    std::uint8_t* out, std::size_t row_bytes)
{
#if BRIVANE_RESAMPLE_AVX2
    if (cpu_has_avx2()) {
        vertical_row_avx2(rows, taps, k, out, row_bytes);
        return;
    }
#endif
    vertical_row_scalar(rows, taps, k, sums, out, row_bytes);
}

} // namespace

// Has no effect in builds without the AVX2 loops.
void LanczosResampler::set_vector_loops_enabled([[maybe_unused]] bool enabled)
{
#if BRIVANE_RESAMPLE_AVX2
    g_vector_loops_enabled = enabled;
#endif
}

void LanczosResampler::compute_axis(Axis& axis, int in_size, int out_size)
{
    // Same size pair means an immediate return, so frames of a steady size recompute nothing; the
    // -1 defaults make the first call always compute.
    if (axis.in_size == in_size && axis.out_size == out_size) {
        return;
    }
    // in_size is rounded through float before the division, so very large sizes behave as a float
    // would; 1920 to 960 gives a scale of 2.
    const double scale = static_cast<double>(static_cast<float>(in_size)) / out_size;
    // Upscaling keeps the kernel at unit width, while downscaling stretches it: at scale 2 the
    // support is 6 samples on each side and kernel_size is 6·2+1 = 13.
    const double filter_scale = std::max(scale, 1.0);
    const double support = LANCZOS_SUPPORT * filter_scale;
    const int kernel_size = static_cast<int>(std::ceil(support)) * 2 + 1;
    axis.kernel_size = kernel_size;
    axis.first.assign(static_cast<std::size_t>(out_size), 0);
    axis.count.assign(static_cast<std::size_t>(out_size), 0);
    axis.coefficients.assign(static_cast<std::size_t>(out_size) * static_cast<std::size_t>(kernel_size), 0);
    // Four ints per tap, with the tap count rounded up to even so that taps can be loaded two at a
    // time: 13 taps give 7·8 = 56.
    axis.paired_stride = (kernel_size + 1) / 2 * 8;
    axis.paired.assign(static_cast<std::size_t>(out_size) * static_cast<std::size_t>(axis.paired_stride), 0);
    std::vector<double> weights(static_cast<std::size_t>(kernel_size));
    for (int xx = 0; xx < out_size; ++xx) {
        // Sample centres sit at half-integers, so at scale 2 output 0 is centred at input 1.0.
        const double center = (xx + 0.5) * scale;
        const double inverse_scale = 1.0 / filter_scale;
        // Truncation towards zero after adding 0.5, as the reference rounds.
        int x_min = static_cast<int>(center - support + 0.5);
        // Clamping to the image gives edge outputs fewer taps: for output 0 at scale 2, x_min =
        // int(−4.5) = −4, which becomes 0, and x_max = int(7.5) = 7, so there are 7 taps.
        x_min = std::max(x_min, 0);
        int x_max = static_cast<int>(center + support + 0.5);
        x_max = std::min(x_max, in_size);
        const int taps = x_max - x_min;
        double total = 0.0;
        for (int x = 0; x < taps; ++x) {
            // The argument is the distance from input centre x + x_min + 0.5 to the output centre,
            // divided by filter_scale to fit the kernel's [-3, 3).
            const double w = lanczos((x + x_min - center + 0.5) * inverse_scale);
            weights[static_cast<std::size_t>(x)] = w;
            total += w;
        }
        std::int32_t* k = axis.coefficients.data() + static_cast<std::ptrdiff_t>(xx) * kernel_size;
        for (int x = 0; x < taps; ++x) {
            double w = weights[static_cast<std::size_t>(x)];
            // Normalising makes the weights sum to about 1, so flat areas keep their value; a zero
            // total leaves them as they are.
            if (total != 0.0) {
                w /= total;
            }
            const double fixed = w * (1 << PRECISION_BITS);
            // Rounds half away from zero into 22-bit fixed point, so a weight of 0.25 becomes
            // 1048576.
            k[x] = static_cast<std::int32_t>(w < 0 ? -0.5 + fixed : 0.5 + fixed);
        }
        axis.first[static_cast<std::size_t>(xx)] = x_min;
        axis.count[static_cast<std::size_t>(xx)] = taps;
        // The same weights repeated for the four channels of a pixel, two pixels per group of eight.
        std::int32_t* paired = axis.paired.data() + static_cast<std::ptrdiff_t>(xx) * axis.paired_stride;
        // Entries past count keep the zeros written by assign.
        for (int x = 0; x < taps; ++x) {
            for (int c = 0; c < 4; ++c) {
                paired[x * 4 + c] = k[x];
            }
        }
    }
    // The size pair is stored last, which marks the cached coefficients as valid for it.
    axis.in_size = in_size;
    axis.out_size = out_size;
}

void LanczosResampler::_horizontal(const BgrFrameView& frame, int y, std::uint8_t* out)
{
    const std::uint8_t* in = frame.row(y);
    // 3-byte frames are copied into m_wide_row, while 4-byte frames are read in place.
    if (frame.bytes_per_pixel == 3) {
        // Widen to 4-byte pixels so that one pixel is one group of vector lanes.
        m_wide_row.resize(static_cast<std::size_t>(frame.width) * 4);
        std::uint8_t* wide = m_wide_row.data();
        for (int x = 0; x < frame.width; ++x) {
            wide[x * 4 + 0] = in[x * 3 + 0];
            wide[x * 4 + 1] = in[x * 3 + 1];
            wide[x * 4 + 2] = in[x * 3 + 2];
            wide[x * 4 + 3] = 0;
        }
        in = wide;
    }
    horizontal_row(in, out, m_horizontal);
}

BgrFrameView LanczosResampler::resize(const BgrFrameView& frame, int out_width, int out_height)
{
    // An axis is resampled only if its size changes.
    const bool horizontal = out_width != frame.width;
    const bool vertical = out_height != frame.height;
    const std::size_t out_row_bytes = static_cast<std::size_t>(out_width) * 4;
    m_output.resize(out_row_bytes * static_cast<std::size_t>(out_height));
    const BgrFrameView result { m_output.data(), out_width, out_height, 4, out_row_bytes };
    auto output_row = [&](int y) { return m_output.data() + static_cast<std::size_t>(y) * out_row_bytes; };

    // Same size: the pixels are only repacked to 4 bytes with a zero fourth byte, so the result
    // has the same layout on every path.
    if (!horizontal && !vertical) {
        for (int y = 0; y < out_height; ++y) {
            const std::uint8_t* in = frame.row(y);
            std::uint8_t* out = output_row(y);
            for (int x = 0; x < out_width; ++x) {
                std::memcpy(out + static_cast<std::ptrdiff_t>(x) * 4,
                    in + static_cast<std::ptrdiff_t>(x) * frame.bytes_per_pixel, 3);
                out[x * 4 + 3] = 0;
            }
        }
        return result;
    }
    if (horizontal) {
        compute_axis(m_horizontal, frame.width, out_width);
    }
    // Horizontal only: each output row comes straight from the horizontal pass over the input row
    // with the same index.
    if (!vertical) {
        for (int y = 0; y < out_height; ++y) {
            _horizontal(frame, y, output_row(y));
        }
        return result;
    }
    compute_axis(m_vertical, frame.height, out_height);
    // The widest output sample needs kernel_size rows, so that many pointers are enough.
    m_row_pointers.resize(static_cast<std::size_t>(m_vertical.kernel_size));

    if (!horizontal) {
        // The frame's own rows, whose pixels may be 3 bytes: those are resampled as they are and
        // widened afterwards.
        const std::size_t row_bytes
            = static_cast<std::size_t>(out_width) * static_cast<std::size_t>(frame.bytes_per_pixel);
        m_sums.resize(row_bytes);
        m_packed_row.resize(row_bytes);
        for (int yy = 0; yy < out_height; ++yy) {
            const int first = m_vertical.first[static_cast<std::size_t>(yy)];
            const int taps = m_vertical.count[static_cast<std::size_t>(yy)];
            for (int t = 0; t < taps; ++t) {
                m_row_pointers[static_cast<std::size_t>(t)] = frame.row(first + t);
            }
            const std::int32_t* k
                = m_vertical.coefficients.data() + static_cast<std::ptrdiff_t>(yy) * m_vertical.kernel_size;
            vertical_row(m_row_pointers.data(), taps, k, m_sums.data(), m_packed_row.data(), row_bytes);
            std::uint8_t* out = output_row(yy);
            // The packed result is widened to B, G, R, 0.
            for (int x = 0; x < out_width; ++x) {
                std::memcpy(out + static_cast<std::ptrdiff_t>(x) * 4,
                    m_packed_row.data() + static_cast<std::ptrdiff_t>(x) * frame.bytes_per_pixel, 3);
                out[x * 4 + 3] = 0;
            }
        }
        return result;
    }

    // Both passes. Horizontally resampled rows go into a ring of kernel_size rows, made just before
    // the vertical pass first needs them, so both passes work in cache; input rows no output row
    // reads are never resampled.
    const auto ring_rows = static_cast<std::size_t>(m_vertical.kernel_size);
    m_intermediate.resize(ring_rows * out_row_bytes);
    m_sums.resize(out_row_bytes);
    auto ring_row
        = [&](int y) { return m_intermediate.data() + static_cast<std::size_t>(y) % ring_rows * out_row_bytes; };
    int next = 0;
    for (int yy = 0; yy < out_height; ++yy) {
        const int first = m_vertical.first[static_cast<std::size_t>(yy)];
        const int taps = m_vertical.count[static_cast<std::size_t>(yy)];
        // first never decreases as yy grows, because the centres increase, so rows already
        // resampled are still in the ring and are not redone.
        next = std::max(next, first);
        // At scale 2, output 0 needs rows 0–6 and output 1 (centre 3.0) needs rows 0–8, so only
        // rows 7 and 8 are resampled for it.
        for (; next < first + taps; ++next) {
            _horizontal(frame, next, ring_row(next));
        }
        for (int t = 0; t < taps; ++t) {
            // ring_row maps input row y to slot y mod kernel_size.
            m_row_pointers[static_cast<std::size_t>(t)] = ring_row(first + t);
        }
        const std::int32_t* k
            = m_vertical.coefficients.data() + static_cast<std::ptrdiff_t>(yy) * m_vertical.kernel_size;
        vertical_row(m_row_pointers.data(), taps, k, m_sums.data(), output_row(yy), out_row_bytes);
    }
    return result;
}

} // namespace brivane
