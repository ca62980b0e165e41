#pragma once
// The small interface behind which each platform's screen grabbers sit. A backend is opened for a
// monitor index (or made for one window), grabs frames (or reports that none was ready, that the
// target cannot be seen, or fails), and is closed. The worker tries the backends in order and falls
// back to the next one when a backend fails.
//
// Threads: open, grab and close run on the capture thread only; interrupt may be called from any
// thread while an open or a grab is in progress and must return at once.

#include "capture/bgr_frame.h"
#include "capture/capture_target.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brivane {

// A rectangle of the desktop in pixels.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

enum class GrabStatus {
    frame, // `frame` holds a new picture
    no_frame, // nothing new was ready; not a failure
    target_missing, // the chosen window is closed or minimised; not a failure
    failed, // `error` says why
};

struct GrabResult {
    GrabStatus status = GrabStatus::no_frame;
    BgrFrameView frame; // valid until the next grab or close
    std::string error; // why it failed; for target_missing, optional detail for the log
    // With target_missing: why nothing of the target can be seen.
    CaptureTargetState missing = CaptureTargetState::window_missing;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;

    // Opens the backend for a 0-based monitor index (already made non-negative). On failure returns
    // false with the reason in `error`; a failed backend is not used further.
    [[nodiscard]] virtual bool open(int monitor_index, std::string& error) = 0;
    [[nodiscard]] virtual GrabResult grab() = 0;
    // Releases what open took; failures are ignored. Safe to call more than once.
    virtual void close() = 0;
    // Asks an open or a grab that may block (the screen-cast portal waits for the desktop's
    // dialog) to return early. Most backends never block and ignore it.
    virtual void interrupt() { }
};

// A named way to make a backend; the label appears in status and error lines.
struct CaptureBackendFactory {
    std::string label;
    std::function<std::unique_ptr<CaptureBackend>()> create;
};

// The platform's backends in the order they are tried (Linux: "xshm", then "x11").
[[nodiscard]] std::vector<CaptureBackendFactory> platform_capture_backends();

// The platform's backends that grab the content of one window, found by `wanted` (Linux: the
// Composite extension's "composite"; Windows: "printwindow"). Their open ignores the monitor index.
[[nodiscard]] std::vector<CaptureBackendFactory> platform_window_capture_backends(const CaptureWindowRef& wanted);

// What the worker asks for: the target, and the folder where a backend may keep what it remembers
// between sessions (the screen-cast portal's permission to share again without asking).
struct CaptureBackendRequest {
    CaptureTarget target;
    std::filesystem::path state_folder;
};

// The backends for a request on this desktop: on a Wayland desktop the screen-cast portal ("portal"),
// which alone sees native windows; elsewhere the platform's window backends for a window target and
// the platform's monitor backends for a monitor or a region.
[[nodiscard]] std::vector<CaptureBackendFactory> desktop_capture_backends(const CaptureBackendRequest& request);

// The platform fallback grabber's area list: entry 0 covers the whole desktop, the following
// entries are the single monitors in order. Returns false with the reason in `error` on failure.
[[nodiscard]] bool platform_screen_areas(std::vector<ScreenArea>& areas, std::string& error);

// The area a grabber takes for a monitor index: entry index + 1, or the last entry when there are
// fewer (so an index past the last monitor takes the last one, and with no single monitor the
// whole desktop). `areas` must not be empty.
[[nodiscard]] ScreenArea choose_screen_area(const std::vector<ScreenArea>& areas, int monitor_index);

} // namespace brivane
