/*
 * Compresses a BGR frame view with libjpeg into a growing std::vector. One jpeg_compress_struct,
 * its error manager and the output buffer live in a heap State that is reused across frames.
 * encode() builds the row-pointer table, wires up the vector destination callbacks and calls
 * run_compressor, whose setjmp is where on_jpeg_error's longjmp lands. On success the used prefix
 * of the buffer is copied out; on failure the formatted libjpeg message, or a generic one, is
 * returned.
 */
#include "capture/jpeg_encoder.h"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace brivane {

namespace {

// This is the first size of the output buffer; the buffer never shrinks, so later frames reuse
// whatever size earlier ones reached.
constexpr std::size_t INITIAL_OUTPUT_BYTES = 256 * 1024;

// base must stay the first member, because on_jpeg_error casts the jpeg_error_mgr pointer that
// libjpeg holds back to ErrorManager.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg's default error handler ends the process; ours returns to encode() instead.
[[noreturn]] void on_jpeg_error(j_common_ptr info)
{
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    // Lands on the setjmp in run_compressor, which aborts the compressor and reports failure;
    // message is already filled in for encode() to copy.
    std::longjmp(errors->jump, 1);
}

// Warnings and trace messages are discarded.
void on_jpeg_message(j_common_ptr /*info*/, int /*level*/)
{
}

// Writes into a vector that keeps its capacity between frames.
struct VectorDestination {
    // base is the first member so that info->dest can be cast back to VectorDestination.
    jpeg_destination_mgr base;
    std::vector<std::uint8_t>* buffer;
};

void destination_init(j_compress_ptr info)
{
    auto* destination = reinterpret_cast<VectorDestination*>(info->dest);
    auto& buffer = *destination->buffer;
    // The buffer only grows here, so capacity reached by a larger earlier frame is kept.
    if (buffer.size() < INITIAL_OUTPUT_BYTES) {
        buffer.resize(INITIAL_OUTPUT_BYTES);
    }
    destination->base.next_output_byte = buffer.data();
    destination->base.free_in_buffer = buffer.size();
}

boolean destination_grow(j_compress_ptr info)
{
    auto* destination = reinterpret_cast<VectorDestination*>(info->dest);
    auto& buffer = *destination->buffer;
    // libjpeg calls this only when the whole buffer is full.
    const std::size_t used = buffer.size();
    // Doubling: once 256 KiB are full, the buffer becomes 512 KiB and writing resumes at byte
    // 262144. resize may move the data, so the pointer is recomputed from data().
    buffer.resize(used * 2);
    destination->base.next_output_byte = buffer.data() + used;
    destination->base.free_in_buffer = buffer.size() - used;
    return TRUE;
}

// Nothing to flush: encode() derives the written length from free_in_buffer.
void destination_term(j_compress_ptr /*info*/)
{
}

} // namespace

struct JpegEncoder::State {
    jpeg_compress_struct compressor {};
    ErrorManager errors {};
    VectorDestination destination {};
    std::vector<std::uint8_t> buffer;
    std::vector<JSAMPROW> rows;
    // Set once jpeg_create_compress has run; it guards jpeg_destroy_compress in the destructor and
    // jpeg_abort_compress after an error.
    bool created = false;
};

JpegEncoder::JpegEncoder()
    : m_state(std::make_unique<State>())
{
}

JpegEncoder::~JpegEncoder()
{
    if (m_state->created) {
        jpeg_destroy_compress(&m_state->compressor);
    }
}

namespace {

// Kept free of C++ objects with destructors: longjmp must not skip any.
bool run_compressor(jpeg_compress_struct* compressor, ErrorManager* errors, VectorDestination* destination,
    const BgrFrameView* frame, int quality, JSAMPROW* rows, bool* created)
{
    // A non-zero return means libjpeg failed and jumped back here; aborting resets the compressor
    // so the next encode can reuse it.
    if (setjmp(errors->jump) != 0) {
        if (*created) {
            jpeg_abort_compress(compressor);
        }
        return false;
    }
    if (!*created) {
        // Creation happens only on the first call, and the handlers are installed before
        // jpeg_create_compress so that errors during creation also jump back here.
        compressor->err = jpeg_std_error(&errors->base);
        errors->base.error_exit = on_jpeg_error;
        errors->base.emit_message = on_jpeg_message;
        jpeg_create_compress(compressor);
        *created = true;
    }
    compressor->err = &errors->base;
    compressor->dest = &destination->base;
    // Dimensions, channel count and colour space are set for every frame before jpeg_set_defaults,
    // which reads in_color_space.
    compressor->image_width = static_cast<JDIMENSION>(frame->width);
    compressor->image_height = static_cast<JDIMENSION>(frame->height);
    compressor->input_components = frame->bytes_per_pixel;
    // libjpeg-turbo reads blue-green-red directly, so no red-green-blue copy is made.
    compressor->in_color_space = frame->bytes_per_pixel == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
    // Defaults must come before the quality setting; optimize_coding builds Huffman tables for
    // each image, which gives smaller output at the cost of extra work.
    jpeg_set_defaults(compressor);
    jpeg_set_quality(compressor, quality, TRUE);
    compressor->optimize_coding = TRUE;
    jpeg_start_compress(compressor, TRUE);
    // rows holds every line, so a single call usually writes them all; the loop resumes from
    // next_scanline if libjpeg takes fewer and stops if it takes none.
    while (compressor->next_scanline < compressor->image_height) {
        const JDIMENSION done = jpeg_write_scanlines(
            compressor, rows + compressor->next_scanline, compressor->image_height - compressor->next_scanline);
        if (done == 0) {
            break;
        }
    }
    jpeg_finish_compress(compressor);
    return true;
}

} // namespace

bool JpegEncoder::encode(const BgrFrameView& frame, int quality, std::vector<std::uint8_t>& out, std::string& error)
{
    if (!frame.is_valid()) {
        error = "invalid frame";
        return false;
    }
    State& state = *m_state;
    // The row pointers point into the caller's frame, so no pixels are copied; JSAMPROW is
    // non-const, hence the cast.
    state.rows.resize(static_cast<std::size_t>(frame.height));
    for (int y = 0; y < frame.height; ++y) {
        state.rows[static_cast<std::size_t>(y)] = const_cast<JSAMPROW>(frame.row(y));
    }
    state.destination.base.init_destination = destination_init;
    state.destination.base.empty_output_buffer = destination_grow;
    state.destination.base.term_destination = destination_term;
    state.destination.buffer = &state.buffer;
    // Cleared so that a failure without a formatted message falls back to the generic text.
    state.errors.message[0] = '\0';
    if (!run_compressor(
            &state.compressor, &state.errors, &state.destination, &frame, quality, state.rows.data(), &state.created)) {
        error = state.errors.message[0] != '\0' ? state.errors.message : "JPEG encoding failed";
        return false;
    }
    // Written bytes are the buffer size minus the space libjpeg left unused: 262144 bytes with
    // 200000 free means 62144 bytes of JPEG.
    const std::size_t written = state.buffer.size() - state.destination.base.free_in_buffer;
    out.assign(state.buffer.begin(), state.buffer.begin() + static_cast<std::ptrdiff_t>(written));
    return true;
}

} // namespace brivane
