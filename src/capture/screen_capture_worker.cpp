/*
 * Runs screen capture on its own thread. start() spawns _run, which opens the first factory's
 * backend that succeeds and then repeats _cycle until m_stop is set; it then closes every backend
 * still held and sets m_finished. Each cycle grabs a frame. A failed grab may switch to a later
 * factory. A region target is cut out of the grab, and an all-black frame is skipped. Any other
 * frame goes to the change detector, and _deliver encodes it and calls on_frame when the change is
 * significant, a periodic look is due or a snapshot was requested. m_mutex guards the thread
 * handles and m_active, which lets stop() interrupt a blocking open or grab from another thread.
 */
#include "capture/screen_capture_worker.h"

#include "capture/backends/portal_notices.h"
#include "capture/heuristic_vision_analyzer.h"
#include "common/thread_name.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace brivane {

namespace {

constexpr double MIN_INTERVAL_SECONDS = 0.5;
constexpr double MIN_PERIODIC_INTERVAL_SECONDS = 1.0;
constexpr double MIN_STOP_WAIT_SECONDS = 2.0;
// Importance at or above this turns a significant change into "major_screen_change" rather than
// "screen_change".
constexpr int MAJOR_IMPORTANCE = 78;
// The brightest channel value still counted as black: video black sits at 16, and a game scene
// always has something brighter somewhere (a HUD, a cursor).
constexpr std::uint8_t BLACK_LEVEL = 16;

// The negated comparisons also catch NaN. An interval of 0.2 or NaN becomes 0.5, a periodic
// interval of 0.3 becomes 1.0, and an absent periodic interval stays absent.
ScreenCaptureOptions normalised(ScreenCaptureOptions options)
{
    options.monitor_index = std::max(options.monitor_index, 0);
    if (!(options.interval_seconds >= MIN_INTERVAL_SECONDS)) {
        options.interval_seconds = MIN_INTERVAL_SECONDS;
    }
    if (options.periodic_interval_seconds && !(*options.periodic_interval_seconds >= MIN_PERIODIC_INTERVAL_SECONDS)) {
        options.periodic_interval_seconds = MIN_PERIODIC_INTERVAL_SECONDS;
    }
    return options;
}

// Every pixel's blue, green and red at most BLACK_LEVEL. Stops at the first brighter byte, so an
// ordinary frame costs almost nothing.
bool is_entirely_black(const BgrFrameView& frame)
{
    // Each row starts at frame.row(y) and each pixel advances by bytes_per_pixel, so only the
    // first three bytes of each pixel are tested. A frame with no pixels counts as black, but the
    // caller only passes valid frames.
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* pixel = frame.row(y);
        for (int x = 0; x < frame.width; ++x, pixel += frame.bytes_per_pixel) {
            if (pixel[0] > BLACK_LEVEL || pixel[1] > BLACK_LEVEL || pixel[2] > BLACK_LEVEL) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// m_detector and m_processor are built from m_options, the normalised copy, which works because
// m_options is declared before them. Backends are requested once, so every later run tries the
// same factories.
ScreenCaptureWorker::ScreenCaptureWorker(
    ScreenCaptureOptions options, ScreenCaptureCallbacks callbacks, ScreenCaptureEnvironment environment)
    : m_options(normalised(options))
    , m_callbacks(std::move(callbacks))
    , m_environment(std::move(environment))
    , m_detector(m_options.change_threshold)
    , m_processor(m_options.max_long_edge, m_options.jpeg_quality)
{
    // Without a backends function m_factories stays empty, and every run then ends at once with
    // "no capture backend available".
    if (m_environment.backends) {
        m_factories = m_environment.backends(CaptureBackendRequest { m_options.target, m_options.state_folder });
    }
}

// stop() comes first so the loop ends. The handles are then moved out under the lock and joined
// outside it, because the capture thread takes m_mutex in _set_active and would deadlock against a
// join held under the lock.
ScreenCaptureWorker::~ScreenCaptureWorker()
{
    stop();
    std::thread thread;
    std::thread lingering;
    {
        std::lock_guard lock(m_mutex);
        thread = std::move(m_thread);
        lingering = std::move(m_lingering);
    }
    // A thread still inside a slow on_frame must not outlive the worker it uses.
    for (std::thread* t : { &thread, &lingering }) {
        if (t->joinable()) {
            // A thread cannot join itself (std::thread::join throws for that), so a destructor run
            // from a callback detaches instead.
            if (t->get_id() == std::this_thread::get_id()) {
                t->detach();
            } else {
                t->join();
            }
        }
    }
}

double ScreenCaptureWorker::stop_timeout_seconds() const
{
    // With an interval of 2.0 the wait is 3.0 s, and with an interval of 0.5 it is max(2.0, 1.5) =
    // 2.0 s.
    return std::max(MIN_STOP_WAIT_SECONDS, m_options.interval_seconds + 1.0);
}

bool ScreenCaptureWorker::is_running() const
{
    std::lock_guard lock(m_mutex);
    // A run that found no backend leaves a joinable handle with m_alive false, so it does not
    // count as running.
    return m_thread.joinable() && m_alive.load();
}

// Does nothing while a live run exists. Otherwise it joins the ended or stopped thread and any
// lingering one before spawning a new thread.
void ScreenCaptureWorker::start()
{
    std::thread previous;
    {
        std::lock_guard lock(m_mutex);
        if (m_thread.joinable() && m_alive.load()) {
            return;
        }
        previous = std::move(m_thread);
        if (m_lingering.joinable()) {
            // Its stop flag is set: it ends as soon as its current callback returns.
            if (previous.joinable()) {
                // Only one handle can leave the lock, so the previous thread is joined here before
                // the lingering one takes its place.
                previous.join();
            }
            previous = std::move(m_lingering);
        }
    }
    if (previous.joinable()) {
        previous.join();
    }
    // The joins happen without the lock held, so the handle is checked again under it.
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) {
        return; // another start won the race
    }
    // The events are reset before the thread exists, so the new run never sees the last run's
    // stop. A snapshot requested before start is lost here.
    m_stop.clear();
    m_fresh_look.clear();
    m_finished.clear();
    // Set before the spawn so is_running() is true as soon as start returns.
    m_alive = true;
    m_thread = std::thread([this] { _run(); });
}

void ScreenCaptureWorker::stop()
{
    // The flag is set before the active backend is read, so a backend that becomes active
    // afterwards still sees the stop at its own check in _open_backend.
    m_stop.set();
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        if (m_active != nullptr) {
            m_active->interrupt();
        }
        if (!m_thread.joinable()) {
            return;
        }
        if (m_thread.get_id() == std::this_thread::get_id()) {
            return; // called from a callback: the loop ends after it returns
        }
        thread = std::move(m_thread);
    }
    // m_finished is set only at the end of _run, after m_alive is cleared.
    if (m_finished.wait_for(stop_timeout_seconds())) {
        thread.join();
        return;
    }
    // A slow on_frame: forget the thread for now; start() or the destructor joins it.
    std::thread older;
    {
        std::lock_guard lock(m_mutex);
        // An older lingering thread also has its stop flag set, so joining it here ends once its
        // callback returns.
        older = std::exchange(m_lingering, std::move(thread));
    }
    if (older.joinable()) {
        older.join();
    }
}

void ScreenCaptureWorker::request_snapshot()
{
    // m_stop stays set after stop() until the next start() clears it, so requests made in between
    // are dropped.
    if (!m_stop.is_set()) {
        m_fresh_look.set();
    }
}

void ScreenCaptureWorker::_status(const std::string& line) const
{
    if (m_callbacks.on_status) {
        m_callbacks.on_status(line);
    }
}

void ScreenCaptureWorker::_error(const std::string& line) const
{
    if (m_callbacks.on_error) {
        m_callbacks.on_error(line);
    }
}

// m_active is read by stop() on other threads, so both the setter and the getter take m_mutex.
void ScreenCaptureWorker::_set_active(CaptureBackend* backend)
{
    std::lock_guard lock(m_mutex);
    m_active = backend;
}

CaptureBackend* ScreenCaptureWorker::_active() const
{
    std::lock_guard lock(m_mutex);
    return m_active;
}

// Tries factories from index first in order and stops at the first one that opens. It stores that
// backend in m_backends[i] and reports i through opened. Each failure adds a label and reason pair
// to failures, which is emptied first. It returns false when every factory fails or a stop
// arrives.
bool ScreenCaptureWorker::_open_backend(std::size_t first, std::size_t& opened, BackendFailures& failures)
{
    failures.clear();
    // During a fallback the failing backend is still active, and it becomes active again after
    // each attempt so stop() can still interrupt it.
    CaptureBackend* const previous = _active();
    for (std::size_t i = first; i < m_factories.size() && !m_stop.is_set(); ++i) {
        const CaptureBackendFactory& factory = m_factories[i];
        std::string reason;
        // A factory with no create function and a factory returning null are both recorded as "not
        // available".
        std::unique_ptr<CaptureBackend> backend = factory.create ? factory.create() : nullptr;
        if (!backend) {
            reason = "not available";
        } else {
            // An open may wait (for the desktop's share dialog): stop must be able to end it.
            _set_active(backend.get());
            if (m_stop.is_set()) {
                backend->interrupt(); // a stop that came before the backend was there to hear it
            }
            const bool ok = backend->open(m_options.monitor_index, reason);
            _set_active(previous);
            if (ok) {
                m_backends[i] = std::move(backend);
                opened = i;
                return true;
            }
        }
        failures.emplace_back(factory.label, reason);
    }
    return false;
}

namespace {

// "<label><suffix>: <reason>" for each failure, joined by "; ".
std::string describe_failures(const std::vector<std::pair<std::string, std::string>>& failures, const char* suffix)
{
    // This happens when no factory was tried: the list is empty, first is past its end, or a stop
    // came first.
    if (failures.empty()) {
        return "no capture backend available";
    }
    std::string text;
    for (const auto& [label, reason] : failures) {
        if (!text.empty()) {
            text += "; ";
        }
        // Label "A", suffix " fallback" and reason "busy" give "A fallback: busy".
        text += label + suffix + ": " + reason;
    }
    return text;
}

} // namespace

void ScreenCaptureWorker::_run()
{
    set_current_thread_name("screen-capture");
    // m_backends is sized to the factory count so that index i always holds factory i's backend.
    m_backends.clear();
    m_backends.resize(m_factories.size());
    std::size_t current = 0;
    BackendFailures failures;
    if (!_open_backend(0, current, failures)) {
        // A stop that ends a waiting open (such as the share dialog) is not reported as an error.
        if (!m_stop.is_set()) {
            _error("画面キャプチャを開始できません: " + describe_failures(failures, ""));
        }
        // m_alive is cleared before m_finished is set, so a stop() that sees the thread finish
        // also sees is_running() as false.
        m_alive = false;
        m_finished.set();
        return;
    }
    _set_active(m_backends[current].get());
    _status("Screen capture started (" + m_factories[current].label + ")");

    bool first_frame = true;
    double last_delivery = 0.0;
    // The per-run state is reset, so a black screen, an off-monitor region and a target change are
    // each reported afresh in every run.
    m_black_looks = 0;
    m_black_reported = false;
    m_region_reported = false;
    m_target_state = CaptureTargetState::capturing;
    while (!m_stop.is_set()) {
        _cycle(current, first_frame, last_delivery);
    }

    // The active pointer is cleared before the backends are closed, so stop() never interrupts a
    // closed backend.
    _set_active(nullptr);
    for (auto& backend : m_backends) {
        if (backend) {
            backend->close();
            backend.reset();
        }
    }
    _status("Screen capture stopped");
    m_alive = false;
    m_finished.set();
}

void ScreenCaptureWorker::_cycle(std::size_t& current, bool& first_frame, double& last_delivery)
{
    // Taken before the grab, so the grab's own duration counts toward the interval.
    const double cycle_start = m_environment.monotonic_clock();
    const GrabResult grab = m_backends[current]->grab();

    if (grab.status == GrabStatus::failed) {
        const std::string& failed_label = m_factories[current].label;
        // Fallback only moves to later factories. current never decreases, so an earlier backend
        // is not tried again within a run.
        if (current + 1 < m_factories.size()) {
            // Open the fallback before giving up the failing backend, so that a failed switch
            // leaves a usable backend for the next cycle.
            std::size_t opened = current;
            BackendFailures failures;
            if (_open_backend(current + 1, opened, failures)) {
                _set_active(m_backends[opened].get());
                // The failing backend is closed only after the new one is active.
                m_backends[current]->close();
                m_backends[current].reset();
                _status(failed_label + " failed during capture; switched to " + m_factories[opened].label);
                current = opened;
            } else {
                // Stay on the failing backend: the next cycle grabs from it and may fall back again.
                _error("画面取得エラー: " + grab.error + "; " + describe_failures(failures, " fallback"));
            }
        } else {
            _error("画面取得エラー: " + grab.error);
        }
        // After a failure the cycle waits a full interval and leaves first_frame and last_delivery
        // untouched.
        m_environment.wait(m_stop, m_options.interval_seconds);
        return;
    }

    // Statuses other than failed, target_missing and frame leave the target state as it was.
    if (grab.status == GrabStatus::target_missing) {
        _set_target_state(grab.missing, grab.error);
    } else if (grab.status == GrabStatus::frame) {
        _set_target_state(CaptureTargetState::capturing);
    }
    const BgrFrameView frame = grab.status == GrabStatus::frame ? _target_part(grab.frame) : BgrFrameView {};

    if (!frame.is_valid()) {
        // Nothing of the target to look at this time.
    } else if (is_entirely_black(frame)) {
        // Nothing to see and nothing worth paying for: as if the grab had given no frame.
        if (++m_black_looks >= BLACK_LOOKS_BEFORE_REPORT && !m_black_reported) {
            m_black_reported = true;
            _error(BLACK_SCREEN_MESSAGE);
        }
    } else {
        m_black_looks = 0;
        // Every non-black frame is compared, whether or not it is then delivered.
        const ChangeResult change = m_detector.compare(frame);
        const double now = m_environment.monotonic_clock();
        const bool fresh = m_fresh_look.is_set();
        if (fresh) {
            // A snapshot request is used up by the first non-black frame, which also prevents a
            // second fresh delivery.
            m_fresh_look.clear();
        }
        // The first_frame guard stops the initial last_delivery of 0.0 from making the very first
        // look periodic. With a period of 10, a last delivery at 100.0 and now at 110.5, a look is
        // due.
        const bool periodic_due = m_options.periodic_interval_seconds && !first_frame
            && now - last_delivery >= *m_options.periodic_interval_seconds;
        if (change.significant || periodic_due || fresh) {
            _deliver(frame, change, fresh, first_frame, now, last_delivery);
        }
        // Cleared after the first non-black frame, whether or not it was delivered.
        first_frame = false;
    }

    const double elapsed = m_environment.monotonic_clock() - cycle_start;
    // With an interval of 2.0, a cycle that took 0.7 s rests 1.3 s, and one that took 2.5 s rests
    // 0.
    const double rest = std::max(0.0, m_options.interval_seconds - elapsed);
    m_environment.wait(m_stop, rest);
}

BgrFrameView ScreenCaptureWorker::_target_part(const BgrFrameView& frame)
{
    // Only region targets are cropped. A monitor or window grab is used whole.
    if (m_options.target.kind != CaptureTargetKind::region) {
        return frame;
    }
    const BgrFrameView part = crop_to_region(frame, m_options.target.region);
    // A region wholly off the monitor gives an unusable part every cycle, but the error is raised
    // only once per run.
    if (!part.is_valid() && !m_region_reported) {
        m_region_reported = true;
        _error(REGION_OUTSIDE_MESSAGE);
    }
    return part;
}

void ScreenCaptureWorker::_set_target_state(CaptureTargetState state, const std::string& detail)
{
    // Returning on an unchanged state keeps on_target_state and the messages to changes only. The
    // run starts in capturing, so a target missing at the start is reported.
    if (state == m_target_state) {
        return;
    }
    m_target_state = state;
    if (state == CaptureTargetState::capturing) {
        _status("Capture window found; sending resumed");
    } else if (state == CaptureTargetState::window_missing) {
        _status("Capture window not found; sending paused");
    }
    // Only states for which screen_share_message gives a message produce an error line. The detail
    // becomes a status line only when it is non-empty.
    if (const char* message = screen_share_message(state); message != nullptr) {
        if (!detail.empty()) {
            _status("Screen share unavailable: " + detail);
        }
        _error(message);
    }
    if (m_callbacks.on_target_state) {
        m_callbacks.on_target_state(state);
    }
}

void ScreenCaptureWorker::_deliver(const BgrFrameView& frame, const ChangeResult& change, bool fresh, bool first_frame,
    double now, double& last_delivery)
{
    // Encoding and on_frame both run inside the try, so a throw from either becomes an error line
    // and the loop goes on.
    try {
        CaptureFrame delivered;
        delivered.jpeg_bytes = m_processor.to_jpeg(frame);
        delivered.diff_score = change.score;
        // A delivery with no significant change (periodic or fresh) has importance 0.
        delivered.importance = change.significant ? importance_for_score(change.score) : 0;
        // A fresh request takes precedence over any change. A significant change with importance
        // 80 becomes "major_screen_change", and one with importance 50 becomes "screen_change".
        if (fresh) {
            delivered.event = "fresh_observation";
            delivered.summary = "ゲーム画面を最新状態で確認しました";
        } else if (change.significant && delivered.importance >= MAJOR_IMPORTANCE) {
            delivered.event = "major_screen_change";
            delivered.summary = "ゲーム画面に大きな変化がありました";
        } else if (change.significant) {
            delivered.event = "screen_change";
            delivered.summary = "ゲーム画面に変化がありました";
        } else {
            delivered.event = "periodic_observation";
            delivered.summary = "ゲーム画面を定期的に確認しました";
        }
        delivered.timestamp = m_environment.wall_clock();
        delivered.is_initial = first_frame;
        if (m_callbacks.on_frame) {
            m_callbacks.on_frame(delivered);
        }
        // last_delivery is updated only after on_frame returns normally, so a failed delivery
        // leaves the periodic schedule as it was.
        last_delivery = now;
    } catch (const std::exception& failure) {
        _error(std::string("スクリーンショット処理エラー: ") + failure.what());
    } catch (...) {
        _error("スクリーンショット処理エラー: unknown error");
    }
}

} // namespace brivane
