#pragma once
// Frames of a PipeWire video stream, such as the one the screen-cast portal opens: connects on the
// file descriptor the portal gave, asks the stream's node for raw video of four bytes per pixel in
// shared memory, and keeps the newest frame as a blue-green-red frame. The frame's size follows
// the stream's format when it changes. A stream that ends or fails is reported by take_newest.
//
// Threads: open, take_newest and close run on one thread (the capture thread); PipeWire's own
// thread ("pipewire-capture") receives the frames.

#include "capture/bgr_frame.h"
#include "capture/packed_pixels.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_pod;

namespace brivane {

class PipeWireFrameStream {
public:
    enum class Take {
        frame, // `frame` holds a picture newer than the last one taken
        no_frame, // nothing new yet
        ended, // the stream ended or failed; `error` says why
    };

    PipeWireFrameStream();
    ~PipeWireFrameStream();
    PipeWireFrameStream(const PipeWireFrameStream&) = delete;
    PipeWireFrameStream& operator=(const PipeWireFrameStream&) = delete;

    // Connects to PipeWire through `pipewire_fd` (which it owns from here on, failure or not) and
    // to the stream of `node_id`. Returns false with the reason in `error`.
    [[nodiscard]] bool open(int pipewire_fd, std::uint32_t node_id, std::string& error);
    // Hands over the newest frame: `frame` receives it (its old memory is kept for the next one).
    [[nodiscard]] Take take_newest(BgrFrame& frame, std::string& error);
    // Disconnects. Safe to call more than once.
    void close();

    // PipeWire's callbacks, on its thread.
    void on_state(int state, const char* error);
    void on_format(const spa_pod* param);
    void on_frame_ready();
    void on_core_error(std::uint32_t id, int result, const char* message);

private:
    void _end(const std::string& reason); // the lock held

    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    struct Hooks;
    Hooks* m_hooks = nullptr;

    std::mutex m_mutex; // guards what follows
    int m_width = 0;
    int m_height = 0;
    std::optional<PackedPixelOrder> m_order;
    BgrFrame m_newest;
    bool m_fresh = false;
    bool m_streamed = false; // the stream has reached the streaming state once
    std::optional<std::string> m_ended;
};

} // namespace brivane
