#include "capture/backends/pipewire_frame_stream.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

// PipeWire's headers build their pods with C idioms that -Wpedantic names in C++.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

namespace brivane {

namespace {

// The most frames the stream keeps ready at once; only the newest is ever read.
constexpr int MAX_BUFFERS = 8;
constexpr int MAX_EDGE = 16384;

std::optional<PackedPixelOrder> order_of(std::uint32_t format)
{
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
        return PackedPixelOrder::bgrx;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
        return PackedPixelOrder::rgbx;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
        return PackedPixelOrder::xrgb;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
        return PackedPixelOrder::xbgr;
    default:
        return std::nullopt;
    }
}

void initialise_pipewire()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Raw video of the four-byte orders above, any size.
const spa_pod* build_format(spa_pod_builder& builder)
{
    spa_rectangle default_size = SPA_RECTANGLE(1920, 1080);
    spa_rectangle min_size = SPA_RECTANGLE(1, 1);
    spa_rectangle max_size = SPA_RECTANGLE(MAX_EDGE, MAX_EDGE);
    spa_fraction default_rate = SPA_FRACTION(30, 1);
    spa_fraction min_rate = SPA_FRACTION(0, 1);
    spa_fraction max_rate = SPA_FRACTION(240, 1);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format,
        SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
            SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
            SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)));
}

// Buffers in memory this process can read: a shared-memory file or plain memory, never GPU buffers.
const spa_pod* build_buffers(spa_pod_builder& builder)
{
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers,
        SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 1, MAX_BUFFERS),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
}

void stream_state_changed(void* self, pw_stream_state /*old*/, pw_stream_state state, const char* error)
{
    static_cast<PipeWireFrameStream*>(self)->on_state(static_cast<int>(state), error);
}

void stream_param_changed(void* self, std::uint32_t id, const spa_pod* param)
{
    if (id == SPA_PARAM_Format) {
        static_cast<PipeWireFrameStream*>(self)->on_format(param);
    }
}

void stream_process(void* self)
{
    static_cast<PipeWireFrameStream*>(self)->on_frame_ready();
}

void core_error(void* self, std::uint32_t id, int /*seq*/, int result, const char* message)
{
    static_cast<PipeWireFrameStream*>(self)->on_core_error(id, result, message);
}

const pw_stream_events STREAM_EVENTS = [] {
    pw_stream_events events {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = stream_state_changed;
    events.param_changed = stream_param_changed;
    events.process = stream_process;
    return events;
}();

const pw_core_events CORE_EVENTS = [] {
    pw_core_events events {};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = core_error;
    return events;
}();

// The readable bytes of a buffer's first plane, mapped here when PipeWire did not map them.
class MappedPlane {
public:
    explicit MappedPlane(const spa_data& data)
    {
        if (data.data != nullptr) {
            m_bytes = static_cast<const std::uint8_t*>(data.data);
            return;
        }
        if (data.type == SPA_DATA_MemFd && data.fd >= 0 && data.maxsize > 0) {
            m_length = static_cast<std::size_t>(data.mapoffset) + data.maxsize;
            void* mapped = ::mmap(nullptr, m_length, PROT_READ, MAP_SHARED, static_cast<int>(data.fd), 0);
            if (mapped != MAP_FAILED) {
                m_mapping = mapped;
                m_bytes = static_cast<const std::uint8_t*>(mapped) + data.mapoffset;
            }
        }
    }
    ~MappedPlane()
    {
        if (m_mapping != nullptr) {
            ::munmap(m_mapping, m_length);
        }
    }
    MappedPlane(const MappedPlane&) = delete;
    MappedPlane& operator=(const MappedPlane&) = delete;

    [[nodiscard]] const std::uint8_t* bytes() const { return m_bytes; }

private:
    const std::uint8_t* m_bytes = nullptr;
    void* m_mapping = nullptr;
    std::size_t m_length = 0;
};

} // namespace

struct PipeWireFrameStream::Hooks {
    spa_hook stream {};
    spa_hook core {};
};

PipeWireFrameStream::PipeWireFrameStream() = default;

PipeWireFrameStream::~PipeWireFrameStream()
{
    close();
}

bool PipeWireFrameStream::open(int pipewire_fd, std::uint32_t node_id, std::string& error)
{
    close();
    initialise_pipewire();
    {
        std::lock_guard lock(m_mutex);
        m_width = 0;
        m_height = 0;
        m_order.reset();
        m_fresh = false;
        m_streamed = false;
        m_ended.reset();
    }
    m_loop = pw_thread_loop_new("pipewire-capture", nullptr);
    if (m_loop == nullptr) {
        ::close(pipewire_fd);
        error = "cannot make PipeWire's thread";
        return false;
    }
    m_hooks = new Hooks;
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
    if (m_context == nullptr || pw_thread_loop_start(m_loop) < 0) {
        ::close(pipewire_fd);
        error = "cannot start PipeWire: " + std::string(std::strerror(errno));
        close();
        return false;
    }
    pw_thread_loop_lock(m_loop);
    // From here PipeWire owns the descriptor and closes it.
    m_core = pw_context_connect_fd(m_context, pipewire_fd, nullptr, 0);
    if (m_core == nullptr) {
        pw_thread_loop_unlock(m_loop);
        error = "cannot connect to PipeWire through the portal: " + std::string(std::strerror(errno));
        close();
        return false;
    }
    pw_core_add_listener(m_core, &m_hooks->core, &CORE_EVENTS, this);
    m_stream = pw_stream_new(m_core, "AI Brivane screen",
        pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (m_stream == nullptr) {
        pw_thread_loop_unlock(m_loop);
        error = "cannot make a PipeWire stream: " + std::string(std::strerror(errno));
        close();
        return false;
    }
    pw_stream_add_listener(m_stream, &m_hooks->stream, &STREAM_EVENTS, this);
    std::array<std::uint8_t, 1024> pod_memory {};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_memory.data(), static_cast<std::uint32_t>(pod_memory.size()));
    const spa_pod* params[] = { build_format(builder) };
    // Without DONT_RECONNECT a stream whose screen-cast node went away would wait, paused, for a
    // node that never comes back; with it the session manager ends the stream, and the end is seen.
    const int connected = pw_stream_connect(m_stream, PW_DIRECTION_INPUT, node_id,
        static_cast<pw_stream_flags>(
            PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT),
        params, 1);
    pw_thread_loop_unlock(m_loop);
    if (connected < 0) {
        error = "cannot connect to the screen's PipeWire stream: " + std::string(std::strerror(-connected));
        close();
        return false;
    }
    return true;
}

void PipeWireFrameStream::close()
{
    if (m_loop != nullptr) {
        pw_thread_loop_lock(m_loop);
        if (m_stream != nullptr) {
            pw_stream_destroy(m_stream);
            m_stream = nullptr;
        }
        if (m_core != nullptr) {
            pw_core_disconnect(m_core);
            m_core = nullptr;
        }
        pw_thread_loop_unlock(m_loop);
        pw_thread_loop_stop(m_loop);
    }
    if (m_context != nullptr) {
        pw_context_destroy(m_context);
        m_context = nullptr;
    }
    if (m_loop != nullptr) {
        pw_thread_loop_destroy(m_loop);
        m_loop = nullptr;
    }
    delete m_hooks;
    m_hooks = nullptr;
}

PipeWireFrameStream::Take PipeWireFrameStream::take_newest(BgrFrame& frame, std::string& error)
{
    std::lock_guard lock(m_mutex);
    if (m_ended) {
        error = *m_ended;
        return Take::ended;
    }
    if (!m_fresh) {
        return Take::no_frame;
    }
    m_fresh = false;
    std::swap(frame, m_newest);
    return Take::frame;
}

void PipeWireFrameStream::_end(const std::string& reason)
{
    if (!m_ended) {
        m_ended = reason;
    }
}

void PipeWireFrameStream::on_state(int state, const char* error)
{
    std::lock_guard lock(m_mutex);
    switch (static_cast<pw_stream_state>(state)) {
    case PW_STREAM_STATE_ERROR:
        _end(std::string("the screen's stream failed: ") + (error != nullptr ? error : "unknown error"));
        break;
    case PW_STREAM_STATE_UNCONNECTED:
        _end("the screen's stream was disconnected");
        break;
    case PW_STREAM_STATE_STREAMING:
        m_streamed = true;
        break;
    default:
        break;
    }
}

void PipeWireFrameStream::on_format(const spa_pod* param)
{
    if (param == nullptr) {
        return; // the format was cleared; a new one follows
    }
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    spa_video_info_raw info {};
    const bool raw_video = spa_format_parse(param, &media_type, &media_subtype) >= 0
        && media_type == SPA_MEDIA_TYPE_video && media_subtype == SPA_MEDIA_SUBTYPE_raw
        && spa_format_video_raw_parse(param, &info) >= 0;
    {
        std::lock_guard lock(m_mutex);
        m_order = raw_video ? order_of(info.format) : std::nullopt;
        if (!m_order || info.size.width == 0 || info.size.height == 0 || info.size.width > MAX_EDGE
            || info.size.height > MAX_EDGE) {
            _end("the screen's stream offers no picture format this program reads");
            return;
        }
        m_width = static_cast<int>(info.size.width);
        m_height = static_cast<int>(info.size.height);
    }
    std::array<std::uint8_t, 256> pod_memory {};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_memory.data(), static_cast<std::uint32_t>(pod_memory.size()));
    const spa_pod* params[] = { build_buffers(builder) };
    pw_stream_update_params(m_stream, params, 1);
}

void PipeWireFrameStream::on_frame_ready()
{
    // Only the newest of the waiting buffers matters; the older ones go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(m_stream)) {
        if (newest != nullptr) {
            pw_stream_queue_buffer(m_stream, newest);
        }
        newest = next;
    }
    if (newest == nullptr) {
        return;
    }
    const spa_buffer* buffer = newest->buffer;
    if (buffer != nullptr && buffer->n_datas > 0 && buffer->datas[0].chunk != nullptr) {
        const spa_data& plane = buffer->datas[0];
        const spa_chunk& chunk = *plane.chunk;
        std::lock_guard lock(m_mutex);
        const std::size_t row_bytes = static_cast<std::size_t>(m_width) * 4;
        const std::size_t stride = chunk.stride > 0 ? static_cast<std::size_t>(chunk.stride) : row_bytes;
        const std::size_t offset = chunk.offset;
        // A frame is read only when every row lies inside the buffer.
        const bool fits = m_order && m_width > 0 && m_height > 0 && chunk.stride >= 0 && stride >= row_bytes
            && chunk.size > 0 && (chunk.flags & SPA_CHUNK_FLAG_CORRUPTED) == 0
            && offset + stride * static_cast<std::size_t>(m_height - 1) + row_bytes <= plane.maxsize;
        if (fits) {
            const MappedPlane mapped(plane);
            if (mapped.bytes() != nullptr) {
                copy_packed_pixels(mapped.bytes() + offset, stride, m_width, m_height, *m_order, m_newest);
                m_fresh = true;
            }
        }
    }
    pw_stream_queue_buffer(m_stream, newest);
}

void PipeWireFrameStream::on_core_error(std::uint32_t id, int result, const char* message)
{
    if (id != PW_ID_CORE) {
        return;
    }
    std::lock_guard lock(m_mutex);
    _end(std::string("the PipeWire connection failed: ") + (message != nullptr ? message : std::strerror(-result)));
}

} // namespace brivane
