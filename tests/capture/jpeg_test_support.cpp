#include "jpeg_test_support.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

namespace brivane::test {

BgrFrame photo_like(int width, int height, int pixel_bytes, std::uint32_t seed)
{
    BgrFrame frame(width, height, pixel_bytes);
    std::uint32_t state = seed;
    const double cx = width * 0.6;
    const double cy = height * 0.4;
    const double radius = std::max(1.0, std::min(width, height) * 0.3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525U + 1013904223U;
            const int grain = static_cast<int>((state >> 24) % 25) - 12;
            const double d = std::hypot(x - cx, y - cy) / radius;
            const double disc = d < 1.0 ? 90.0 * (1.0 - d * d) : 0.0;
            const int b = static_cast<int>(255.0 * x / std::max(1, width - 1) * 0.7 + disc) + grain;
            const int g = static_cast<int>(255.0 * y / std::max(1, height - 1) * 0.8) + grain;
            const int r
                = static_cast<int>(128.0 + 100.0 * std::sin(x * 0.05) * std::cos(y * 0.03) + disc * 0.5) + grain;
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
            if (pixel_bytes == 4) {
                p[3] = static_cast<std::uint8_t>(state >> 8); // must be ignored
            }
        }
    }
    return frame;
}

BgrFrame text_like(int width, int height, int pixel_bytes)
{
    BgrFrame frame(width, height, pixel_bytes);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int cell_x = x % 12;
            const int cell_y = y % 16;
            const bool glyph = ((x / 12 + y / 16) % 3 != 0)
                && (cell_x == 2 || cell_y == 3 || (cell_x == cell_y % 12 && cell_y < 12) || cell_y == 11);
            const std::uint8_t value = glyph ? 0 : 255;
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = value;
            p[1] = value;
            p[2] = glyph && (y / 16) % 4 == 1 ? 200 : value; // some red strokes
            if (pixel_bytes == 4) {
                p[3] = 0x5a;
            }
        }
    }
    return frame;
}

BgrFrame solid(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red, int pixel_bytes)
{
    BgrFrame frame(width, height, pixel_bytes);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = blue;
            p[1] = green;
            p[2] = red;
        }
    }
    return frame;
}

namespace {

struct Errors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr info)
{
    auto* errors = reinterpret_cast<Errors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

bool run_decoder(
    jpeg_decompress_struct* decoder, Errors* errors, const std::uint8_t* data, unsigned long size, DecodedJpeg* out)
{
    if (setjmp(errors->jump) != 0) {
        return false;
    }
    jpeg_mem_src(decoder, data, size);
    jpeg_read_header(decoder, TRUE);
    decoder->out_color_space = JCS_RGB;
    jpeg_start_decompress(decoder);
    out->width = static_cast<int>(decoder->output_width);
    out->height = static_cast<int>(decoder->output_height);
    out->rgb.resize(static_cast<std::size_t>(out->width) * static_cast<std::size_t>(out->height) * 3);
    while (decoder->output_scanline < decoder->output_height) {
        JSAMPROW row = out->rgb.data() + static_cast<std::size_t>(decoder->output_scanline) * out->width * 3;
        jpeg_read_scanlines(decoder, &row, 1);
    }
    jpeg_finish_decompress(decoder);
    return true;
}

bool run_encoder(jpeg_compress_struct* encoder, Errors* errors, const BgrFrameView* frame, int quality, bool optimize,
    unsigned char** buffer, unsigned long* size)
{
    if (setjmp(errors->jump) != 0) {
        return false;
    }
    jpeg_mem_dest(encoder, buffer, size);
    encoder->image_width = static_cast<JDIMENSION>(frame->width);
    encoder->image_height = static_cast<JDIMENSION>(frame->height);
    encoder->input_components = frame->bytes_per_pixel;
    encoder->in_color_space = frame->bytes_per_pixel == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
    jpeg_set_defaults(encoder);
    jpeg_set_quality(encoder, quality, TRUE);
    encoder->optimize_coding = optimize ? TRUE : FALSE;
    jpeg_start_compress(encoder, TRUE);
    while (encoder->next_scanline < encoder->image_height) {
        auto row = const_cast<JSAMPROW>(frame->row(static_cast<int>(encoder->next_scanline)));
        jpeg_write_scanlines(encoder, &row, 1);
    }
    jpeg_finish_compress(encoder);
    return true;
}

} // namespace

DecodedJpeg decode_jpeg(const std::vector<std::uint8_t>& bytes)
{
    DecodedJpeg result;
    jpeg_decompress_struct decoder {};
    Errors errors {};
    decoder.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_error;
    jpeg_create_decompress(&decoder);
    result.ok = run_decoder(&decoder, &errors, bytes.data(), static_cast<unsigned long>(bytes.size()), &result);
    if (!result.ok) {
        result.error = errors.message;
    }
    jpeg_destroy_decompress(&decoder);
    return result;
}

std::vector<std::uint8_t> encode_jpeg_directly(const BgrFrameView& frame, int quality, bool optimize_coding)
{
    jpeg_compress_struct encoder {};
    Errors errors {};
    encoder.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_error;
    jpeg_create_compress(&encoder);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> bytes;
    if (run_encoder(&encoder, &errors, &frame, quality, optimize_coding, &buffer, &size)) {
        bytes.assign(buffer, buffer + size);
    }
    jpeg_destroy_compress(&encoder);
    std::free(buffer);
    return bytes;
}

} // namespace brivane::test
