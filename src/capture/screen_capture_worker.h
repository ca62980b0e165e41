#pragma once
// Watches one monitor, one window or a region of a monitor on the thread "screen-capture". Each cycle
// grabs the target, scores the change and, when the change is significant, a periodic look is due or
// a fresh look was requested, encodes a JPEG and hands a CaptureFrame to on_frame. Unchanged screens
// are never encoded. A region is cut out of the monitor's grab before anything else looks at it.
//
// A chosen window that is closed or minimised sends nothing: on_target_state reports
// CaptureTargetState::window_missing once, and CaptureTargetState::capturing once it is back. On a
// Wayland desktop the screen share may be refused, missing or ended: on_target_state reports that
// state once and on_error its Japanese message once, and the worker runs on without frames.
//
// A grabbed frame that is entirely black is treated like no frame at all: it is neither compared nor
// sent. When the screen stays black for BLACK_LOOKS_BEFORE_REPORT looks in a row (what the X11
// grabbers see of a Wayland desktop), on_error reports BLACK_SCREEN_MESSAGE once per run.
//
// Life cycle: constructed idle (nothing opened) → start() → stop(); start and stop are safe to call
// more than once, and a stopped worker may be started again. on_frame, on_status and on_error run
// on the capture thread; start, stop and request_snapshot may be called from any thread.

#include "capture/capture_backend.h"
#include "capture/capture_frame.h"
#include "capture/capture_target.h"
#include "capture/change_detector.h"
#include "capture/image_processor.h"
#include "common/clock.h"
#include "common/event.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brivane {

inline constexpr int BLACK_LOOKS_BEFORE_REPORT = 3;
inline constexpr const char* BLACK_SCREEN_MESSAGE
    = "画面が真っ黒です: 取り込んだ画面が続けて真っ黒なので、AIには送りません。ゲームが映っているのに続く時は、"
      "見る画面の選択を確かめてください。";

struct ScreenCaptureOptions {
    int monitor_index = 0; // negative values become 0
    double interval_seconds = 2.0; // at least 0.5
    double change_threshold = 0.08; // clamped by the detector to 0.0 to 1.0
    int max_long_edge = 960; // at least 320 (image processor)
    int jpeg_quality = 65; // 35 to 95 (image processor)
    std::optional<double> periodic_interval_seconds; // absent: no periodic looks; else at least 1.0
    CaptureTarget target; // a region lies on the monitor of monitor_index
    std::filesystem::path state_folder; // the stack's folder, where backends keep their state
};

// Reported once per run when no part of the chosen region lies on the monitor.
inline constexpr const char* REGION_OUTSIDE_MESSAGE
    = "見る範囲が画面の外にあります: 範囲の位置と大きさが、選んだ画面に収まるか確かめてください。";

struct ScreenCaptureCallbacks {
    std::function<void(const CaptureFrame&)> on_frame; // may throw; reported as a processing error
    std::function<void(const std::string&)> on_status; // English status lines
    std::function<void(const std::string&)> on_error; // Japanese error lines
    std::function<void(CaptureTargetState)> on_target_state; // only on a change
};

// What tests replace: the backends and the passage of time.
struct ScreenCaptureEnvironment {
    // The backends for the target, in the order they are tried.
    std::function<std::vector<CaptureBackendFactory>(const CaptureBackendRequest&)> backends = desktop_capture_backends;
    MonotonicClock monotonic_clock = system_monotonic_clock();
    WallClock wall_clock = system_wall_clock();
    // Waits up to `seconds`, returning early once `stop` is set.
    std::function<void(Event& stop, double seconds)> wait = [](Event& stop, double seconds) { stop.wait_for(seconds); };
};

class ScreenCaptureWorker {
public:
    ScreenCaptureWorker(
        ScreenCaptureOptions options, ScreenCaptureCallbacks callbacks, ScreenCaptureEnvironment environment = {});
    ~ScreenCaptureWorker();
    ScreenCaptureWorker(const ScreenCaptureWorker&) = delete;
    ScreenCaptureWorker& operator=(const ScreenCaptureWorker&) = delete;

    void start();
    // Sets the stop flag, interrupts a blocking grab and waits for the thread at most
    // max(2.0 s, interval + 1.0 s). A thread still busy after that (a slow on_frame) is joined by
    // the next start or by the destructor.
    void stop();
    // The next grabbed frame is delivered as "fresh_observation". Ignored after stop; lost if made
    // before start.
    void request_snapshot();
    [[nodiscard]] bool is_running() const;

    [[nodiscard]] int monitor_index() const { return m_options.monitor_index; }
    [[nodiscard]] double interval_seconds() const { return m_options.interval_seconds; }
    [[nodiscard]] std::optional<double> periodic_interval_seconds() const
    {
        return m_options.periodic_interval_seconds;
    }
    [[nodiscard]] double stop_timeout_seconds() const;

private:
    void _run();
    using BackendFailures = std::vector<std::pair<std::string, std::string>>; // label, reason
    [[nodiscard]] bool _open_backend(std::size_t first, std::size_t& opened, BackendFailures& failures);
    void _set_active(CaptureBackend* backend);
    [[nodiscard]] CaptureBackend* _active() const;
    void _cycle(std::size_t& current, bool& first_frame, double& last_delivery);
    void _deliver(const BgrFrameView& frame, const ChangeResult& change, bool fresh, bool first_frame, double now,
        double& last_delivery);
    [[nodiscard]] BgrFrameView _target_part(const BgrFrameView& frame);
    void _set_target_state(CaptureTargetState state, const std::string& detail = {});
    void _status(const std::string& line) const;
    void _error(const std::string& line) const;

    ScreenCaptureOptions m_options;
    ScreenCaptureCallbacks m_callbacks;
    ScreenCaptureEnvironment m_environment;
    std::vector<CaptureBackendFactory> m_factories;

    Event m_stop;
    Event m_fresh_look;
    Event m_finished;
    ChangeDetector m_detector;
    ImageProcessor m_processor;

    // Guards the thread handles and the active backend pointer (which stop() interrupts).
    mutable std::mutex m_mutex;
    std::thread m_thread;
    std::thread m_lingering; // a thread that outlived stop()'s wait
    std::atomic<bool> m_alive { false };
    CaptureBackend* m_active = nullptr;
    std::vector<std::unique_ptr<CaptureBackend>> m_backends; // capture thread only
    int m_black_looks = 0; // capture thread only: entirely black grabs in a row
    bool m_black_reported = false; // capture thread only: this run reported a black screen
    bool m_region_reported = false; // capture thread only: this run reported a region off the monitor
    CaptureTargetState m_target_state = CaptureTargetState::capturing; // capture thread only
};

} // namespace brivane
