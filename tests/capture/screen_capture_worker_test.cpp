// The capture worker's rules, driven cycle by cycle: fake backends stand in for the screen and a
// stepped clock stands in for time, so that every wait is observed and nothing sleeps.

#include "capture/backends/portal_notices.h"
#include "capture/capture_backend.h"
#include "capture/heuristic_vision_analyzer.h"
#include "capture/monitor_info.h"
#include "capture/screen_capture_worker.h"
#include "jpeg_test_support.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace brivane {
namespace {

using namespace std::chrono_literals;

constexpr double WALL_ORIGIN = 1.7e9;

// Time that moves only when the worker waits. run_cycles(n) lets the worker finish n more cycles
// (each ends in exactly one wait) and returns once it is parked again.
class SteppedTime {
public:
    double now()
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    void advance(double seconds)
    {
        std::lock_guard lock(m_mutex);
        m_now += seconds;
    }

    void wait(Event& stop, double seconds)
    {
        std::unique_lock lock(m_mutex);
        m_waits.push_back(seconds);
        m_now += seconds;
        ++m_done;
        m_changed.notify_all();
        while (m_done >= m_allowed && !stop.is_set()) {
            m_changed.wait_for(lock, 2ms);
        }
    }

    void run_cycles(int cycles)
    {
        std::unique_lock lock(m_mutex);
        m_allowed += cycles;
        m_changed.notify_all();
        const bool parked = m_changed.wait_for(lock, 20s, [this] { return m_done >= m_allowed; });
        ASSERT_TRUE(parked) << "the worker did not finish " << cycles << " cycles";
    }

    std::vector<double> waits()
    {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

    ScreenCaptureEnvironment environment(std::vector<CaptureBackendFactory> backends)
    {
        ScreenCaptureEnvironment environment;
        environment.backends = [backends](const CaptureBackendRequest&) { return backends; };
        environment.monotonic_clock = [this] { return now(); };
        environment.wall_clock = [this] { return WALL_ORIGIN + now(); };
        environment.wait = [this](Event& stop, double seconds) { wait(stop, seconds); };
        return environment;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    double m_now = 0.0;
    int m_done = 0;
    int m_allowed = 0;
    std::vector<double> m_waits;
};

// A screen the test paints between cycles, and what a backend's grabs return.
struct FakeScreen {
    std::mutex mutex;
    BgrFrame frame = test::solid(640, 360, 40, 40, 40);
    std::deque<GrabResult> scripted; // returned first, one per grab
    double grab_seconds = 0.0; // how long a grab takes
    SteppedTime* time = nullptr;

    void show(BgrFrame next)
    {
        std::lock_guard lock(mutex);
        frame = std::move(next);
    }
    void script(
        GrabStatus status, std::string error = {}, CaptureTargetState missing = CaptureTargetState::window_missing)
    {
        std::lock_guard lock(mutex);
        scripted.push_back(GrabResult { status, {}, std::move(error), missing });
    }
    GrabResult grab()
    {
        std::lock_guard lock(mutex);
        if (time != nullptr) {
            time->advance(grab_seconds);
        }
        if (!scripted.empty()) {
            GrabResult result = scripted.front();
            scripted.pop_front();
            return result;
        }
        return GrabResult { GrabStatus::frame, frame.view(), {} };
    }
};

struct BackendLog {
    std::atomic<int> opens { 0 };
    std::atomic<int> grabs { 0 };
    std::atomic<int> closes { 0 };
    std::atomic<int> monitor_index { -1 };
};

class FakeBackend final : public CaptureBackend {
public:
    FakeBackend(std::string open_error, FakeScreen& screen, BackendLog& log)
        : m_open_error(std::move(open_error))
        , m_screen(screen)
        , m_log(log)
    {
    }
    bool open(int monitor_index, std::string& error) override
    {
        ++m_log.opens;
        m_log.monitor_index = monitor_index;
        error = m_open_error;
        return m_open_error.empty();
    }
    GrabResult grab() override
    {
        ++m_log.grabs;
        return m_screen.grab();
    }
    void close() override { ++m_log.closes; }

private:
    std::string m_open_error;
    FakeScreen& m_screen;
    BackendLog& m_log;
};

CaptureBackendFactory fake_backend(
    const std::string& label, FakeScreen& screen, BackendLog& log, std::function<std::string()> open_error = {})
{
    return CaptureBackendFactory { label, [&screen, &log, open_error] {
                                      return std::make_unique<FakeBackend>(
                                          open_error ? open_error() : std::string(), screen, log);
                                  } };
}

// Everything the worker reported, in order.
struct Reports {
    std::mutex mutex;
    std::vector<CaptureFrame> frames;
    std::vector<double> frame_times;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    std::vector<CaptureTargetState> target_states;
    std::function<void(const CaptureFrame&)> before_frame; // may throw

    ScreenCaptureCallbacks callbacks(SteppedTime* time)
    {
        return ScreenCaptureCallbacks {
            [this, time](const CaptureFrame& frame) {
                if (before_frame) {
                    before_frame(frame);
                }
                std::lock_guard lock(mutex);
                frames.push_back(frame);
                frame_times.push_back(time != nullptr ? time->now() : 0.0);
            },
            [this](const std::string& line) {
                std::lock_guard lock(mutex);
                statuses.push_back(line);
            },
            [this](const std::string& line) {
                std::lock_guard lock(mutex);
                errors.push_back(line);
            },
            [this](CaptureTargetState state) {
                std::lock_guard lock(mutex);
                target_states.push_back(state);
            },
        };
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        for (const CaptureFrame& frame : frames) {
            names.push_back(frame.event);
        }
        return names;
    }
};

ScreenCaptureOptions options(double interval_seconds = 2.0, std::optional<double> periodic = std::nullopt)
{
    ScreenCaptureOptions result;
    result.interval_seconds = interval_seconds;
    result.periodic_interval_seconds = periodic;
    result.max_long_edge = 320;
    return result;
}

TEST(ScreenCaptureWorker, RaisesSettingsToTheirMinimums)
{
    SteppedTime time;
    FakeScreen screen;
    BackendLog log;
    Reports reports;
    ScreenCaptureOptions settings = options(0.2, 0.3);
    settings.monitor_index = -1;
    ScreenCaptureWorker worker(
        settings, reports.callbacks(&time), time.environment({ fake_backend("fake", screen, log) }));
    EXPECT_EQ(worker.monitor_index(), 0);
    EXPECT_EQ(worker.interval_seconds(), 0.5);
    EXPECT_EQ(worker.periodic_interval_seconds(), 1.0);
    EXPECT_EQ(worker.stop_timeout_seconds(), 2.0);
    EXPECT_EQ(ScreenCaptureWorker(options(5.0), {}, time.environment({})).stop_timeout_seconds(), 6.0);

    worker.start();
    time.run_cycles(2);
    worker.stop();
    EXPECT_EQ(log.monitor_index, 0);
    EXPECT_EQ(time.waits().front(), 0.5);
}

TEST(ScreenCaptureWorker, DeliversTheFirstFrameThenOnlyChanges)
{
    SteppedTime time;
    FakeScreen screen;
    BackendLog log;
    Reports reports;
    ScreenCaptureWorker worker(
        options(), reports.callbacks(&time), time.environment({ fake_backend("fake", screen, log) }));
    EXPECT_FALSE(worker.is_running());
    worker.request_snapshot(); // before start: lost
    worker.start();
    worker.start(); // already running: nothing
    time.run_cycles(4);
    EXPECT_TRUE(worker.is_running());

    ASSERT_EQ(reports.frames.size(), 1U);
    const CaptureFrame& first = reports.frames[0];
    EXPECT_EQ(first.event, "major_screen_change");
    EXPECT_EQ(first.summary, "ゲーム画面に大きな変化がありました");
    EXPECT_EQ(first.importance, 100);
    EXPECT_EQ(first.diff_score, 1.0);
    EXPECT_TRUE(first.is_initial);
    EXPECT_EQ(first.timestamp, WALL_ORIGIN);
    const test::DecodedJpeg decoded = test::decode_jpeg(first.jpeg_bytes);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.width, 320);
    EXPECT_EQ(decoded.height, 180);

    screen.show(test::photo_like(640, 360));
    time.run_cycles(2);
    ASSERT_EQ(reports.frames.size(), 2U);
    const CaptureFrame& change = reports.frames[1];
    EXPECT_FALSE(change.is_initial);
    EXPECT_GT(change.diff_score, 0.08);
    EXPECT_EQ(change.importance, importance_for_score(change.diff_score));
    EXPECT_EQ(change.event, change.importance >= 78 ? "major_screen_change" : "screen_change");
    EXPECT_EQ(reports.frame_times[1], 8.0);

    worker.stop();
    worker.stop();
    EXPECT_FALSE(worker.is_running());
    EXPECT_EQ(
        reports.statuses, (std::vector<std::string> { "Screen capture started (fake)", "Screen capture stopped" }));
    EXPECT_TRUE(reports.errors.empty());
    EXPECT_EQ(log.closes, 1);
    EXPECT_EQ(time.waits(), std::vector<double>(6, 2.0));
}

TEST(ScreenCaptureWorker, NamesSmallerChangesScreenChange)
{
    SteppedTime time;
    FakeScreen screen;
    BackendLog log;
    Reports reports;
    ScreenCaptureWorker worker(
        options(), reports.callbacks(&time), time.environment({ fake_backend("fake", screen, log) }));
    worker.start();
    time.run_cycles(1);
    // Grey 40 → 80 on every sample: 40/255 ≈ 0.157, importance 56.
    screen.show(test::solid(640, 360, 80, 80, 80));
    time.run_cycles(1);
    worker.stop();
    ASSERT_EQ(reports.frames.size(), 2U);
    EXPECT_EQ(reports.frames[1].event, "screen_change");
    EXPECT_EQ(reports.frames[1].summary, "ゲーム画面に変化がありました");
    EXPECT_EQ(reports.frames[1].importance, 56);
}

TEST(ScreenCaptureWorker, PeriodicLooksRestartOnEveryDeliveryButNotOnFailedOnes)
{
    SteppedTime time;
    FakeScreen screen;
    BackendLog log;
    Reports reports;
    int attempts = 0;
    reports.before_frame = [&attempts](const CaptureFrame&) {
        if (++attempts == 2) {
            throw std::runtime_error("network down");
        }
    };
    ScreenCaptureWorker worker(
        options(2.0, 7.0), reports.callbacks(&time), time.environment({ fake_backend("fake", screen, log) }));
    worker.start();
    // Cycles at t = 0, 2, …, 26. Deliveries: 0 (first frame), 8 (fails: the clock is not
    // restarted), 10, 18, 26.
    time.run_cycles(14);
    worker.stop();
    EXPECT_EQ(reports.frame_times, (std::vector<double> { 0.0, 10.0, 18.0, 26.0 }));
    EXPECT_EQ(reports.events(),
        (std::vector<std::string> {
            "major_screen_change", "periodic_observation", "periodic_observation", "periodic_observation" }));
    EXPECT_EQ(reports.frames[1].summary, "ゲーム画面を定期的に確認しました");
    EXPECT_EQ(reports.frames[1].importance, 0);
    EXPECT_FALSE(reports.frames[1].is_initial);
    EXPECT_EQ(reports.errors, (std::vector<std::string> { "スクリーンショット処理エラー: network down" }));
}

TEST(ScreenCaptureWorker, FreshLooksAreDeliveredOnceAndWaitForAFrame)
{
    SteppedTime time;
    FakeScreen screen;
    BackendLog log;
    Reports reports;
    ScreenCaptureWorker worker(
        options(), reports.callbacks(&time), time.environment({ fake_backend("fake", screen, log) }));
    // No frame at first: nothing is compared, the first frame is still to come.
    screen.script(GrabStatus::no_frame);
    screen.script(GrabStatus::no_frame);
    worker.start();
    worker.request_snapshot();
    time.run_cycles(2);
    EXPECT_TRUE(reports.frames.empty());
    time.run_cycles(1);
    ASSERT_EQ(reports.frames.size(), 1U);
    // The pending look came with the first frame and takes precedence over its change.
    EXPECT_EQ(reports.frames[0].event, "fresh_observation");
    EXPECT_EQ(reports.frames[0].importance, 100);
    EXPECT_TRUE(reports.frames[0].is_initial);

    // Two requests, one unchanged frame: one delivery with importance 0, then quiet again.
    worker.request_snapshot();
    worker.request_snapshot();
    time.run_cycles(3);
    ASSERT_EQ(reports.frames.size(), 2U);
    EXPECT_EQ(reports.frames[1].event, "fresh_observation");
    EXPECT_EQ(reports.frames[1].summary, "ゲーム画面を最新状態で確認しました");
    EXPECT_EQ(reports.frames[1].importance, 0);
    EXPECT_EQ(reports.frames[1].diff_score, 0.0);
    EXPECT_FALSE(reports.frames[1].is_initial);

    worker.stop();
    worker.request_snapshot(); // after stop: ignored
    EXPECT_EQ(reports.frames.size(), 2U);
}

TEST(ScreenCaptureWorker, ABlackScreenIsNeverSentAndReportedOncePerRun)
{
    SteppedTime time;
    FakeScreen screen;
    BackendLog log;
    Reports reports;
    const BgrFrame black = test::solid(640, 360, 16, 16, 16, 4); // 16: still video black
    screen.show(black);
    ScreenCaptureWorker worker(
        options(2.0, 4.0), reports.callbacks(&time), time.environment({ fake_backend("fake", screen, log) }));
    worker.start();
    time.run_cycles(BLACK_LOOKS_BEFORE_REPORT - 1);
    EXPECT_TRUE(reports.errors.empty());
    time.run_cycles(1);
    EXPECT_EQ(reports.errors, std::vector<std::string> { BLACK_SCREEN_MESSAGE });
    // Neither the first frame, nor periodic looks, nor a fresh look send black pictures.
    worker.request_snapshot();
    time.run_cycles(4);
    EXPECT_TRUE(reports.frames.empty());
    EXPECT_EQ(reports.errors.size(), 1U);

    // One brighter pixel is a picture: it is the run's first frame and takes the pending look.
    BgrFrame almost_black = test::solid(640, 360, 0, 0, 0, 4);
    almost_black.pixel(639, 359)[2] = 17;
    screen.show(almost_black);
    time.run_cycles(1);
    ASSERT_EQ(reports.frames.size(), 1U);
    EXPECT_EQ(reports.frames[0].event, "fresh_observation");
    EXPECT_TRUE(reports.frames[0].is_initial);

    // Black again: still not sent, and not reported a second time in this run.
    screen.show(black);
    time.run_cycles(BLACK_LOOKS_BEFORE_REPORT + 3);
    EXPECT_EQ(reports.frames.size(), 1U);
    EXPECT_EQ(reports.errors.size(), 1U);
    worker.stop();

    // A new run reports it again.
    worker.start();
    time.run_cycles(BLACK_LOOKS_BEFORE_REPORT);
    worker.stop();
    EXPECT_EQ(reports.errors.size(), 2U);
    EXPECT_EQ(reports.frames.size(), 1U);
}

TEST(ScreenCaptureWorker, ARegionIsCutOutOfTheMonitorBeforeItIsScoredAndSent)
{
    SteppedTime time;
    FakeScreen screen;
    BackendLog log;
    Reports reports;
    BgrFrame monitor = test::solid(1920, 1080, 40, 40, 40, 4);
    for (int y = 50; y < 650; ++y) {
        for (int x = 100; x < 900; ++x) {
            monitor.pixel(x, y)[2] = 220; // the region is red, the rest grey
        }
    }
    screen.show(monitor);
    ScreenCaptureOptions settings = options();
    settings.max_long_edge = 960;
    settings.target.kind = CaptureTargetKind::region;
    settings.target.region = { 100, 50, 800, 600 };
    ScreenCaptureWorker worker(
        settings, reports.callbacks(&time), time.environment({ fake_backend("fake", screen, log) }));
    worker.start();
    time.run_cycles(1);
    ASSERT_EQ(reports.frames.size(), 1U);
    const test::DecodedJpeg first = test::decode_jpeg(reports.frames[0].jpeg_bytes);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.width, 800);
    EXPECT_EQ(first.height, 600);
    EXPECT_NEAR(first.rgb[0], 220, 6); // the corners are the region's, not the grey around it
    EXPECT_NEAR(first.rgb[first.rgb.size() - 3], 220, 6);

    // Outside the region nothing counts; inside it does.
    BgrFrame outside_changed = monitor;
    for (int y = 700; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
            outside_changed.pixel(x, y)[1] = 255;
        }
    }
    screen.show(outside_changed);
    time.run_cycles(2);
    EXPECT_EQ(reports.frames.size(), 1U);
    screen.show(test::solid(1920, 1080, 250, 250, 250, 4));
    time.run_cycles(1);
    EXPECT_EQ(reports.frames.size(), 2U);
    worker.stop();
    EXPECT_TRUE(reports.errors.empty());

    // A region off the monitor sends nothing and says so once per run.
    settings.target.region = { 1920, 0, 800, 600 };
    Reports off_reports;
    ScreenCaptureWorker off(
        settings, off_reports.callbacks(&time), time.environment({ fake_backend("fake", screen, log) }));
    off.start();
    time.run_cycles(3);
    off.stop();
    EXPECT_TRUE(off_reports.frames.empty());
    EXPECT_EQ(off_reports.errors, std::vector<std::string> { REGION_OUTSIDE_MESSAGE });
}

TEST(ScreenCaptureWorker, AMissingWindowPausesSendingAndIsReportedOnEachChange)
{
    SteppedTime time;
    FakeScreen window_screen;
    BackendLog window_log;
    Reports reports;
    ScreenCaptureOptions settings = options();
    settings.target.kind = CaptureTargetKind::window;
    settings.target.window = { "game.exe", "Game" };
    ScreenCaptureEnvironment environment = time.environment({});
    CaptureTarget asked_for;
    environment.backends = [&](const CaptureBackendRequest& request) {
        asked_for = request.target;
        return std::vector<CaptureBackendFactory> { fake_backend("window", window_screen, window_log) };
    };
    window_screen.script(GrabStatus::target_missing); // not there at the start
    ScreenCaptureWorker worker(settings, reports.callbacks(&time), std::move(environment));
    EXPECT_EQ(asked_for, settings.target);
    worker.start();
    time.run_cycles(1);
    EXPECT_EQ(reports.target_states, std::vector<CaptureTargetState> { CaptureTargetState::window_missing });
    time.run_cycles(1);
    ASSERT_EQ(reports.frames.size(), 1U);
    EXPECT_TRUE(reports.frames[0].is_initial);

    // Gone for a while: one report, no frame even though a fresh look is asked for meanwhile.
    for (int i = 0; i < 3; ++i) {
        window_screen.script(GrabStatus::target_missing);
    }
    worker.request_snapshot();
    time.run_cycles(3);
    EXPECT_EQ(reports.frames.size(), 1U);
    EXPECT_EQ(reports.target_states.size(), 3U);
    // Back: reported, and the pending fresh look goes out with its picture.
    time.run_cycles(1);
    worker.stop();
    ASSERT_EQ(reports.frames.size(), 2U);
    EXPECT_EQ(reports.frames[1].event, "fresh_observation");
    EXPECT_EQ(reports.target_states,
        (std::vector<CaptureTargetState> { CaptureTargetState::window_missing, CaptureTargetState::capturing,
            CaptureTargetState::window_missing, CaptureTargetState::capturing }));
    EXPECT_EQ(reports.statuses.at(0), "Screen capture started (window)");
    EXPECT_TRUE(reports.errors.empty());
}

TEST(ScreenCaptureWorker, AScreenShareThatGivesNothingIsReportedOnceAndTheWorkerRunsOn)
{
    const struct {
        CaptureTargetState state;
        const char* message;
    } cases[] = {
        { CaptureTargetState::share_refused, SCREEN_SHARE_REFUSED_MESSAGE },
        { CaptureTargetState::portal_missing, SCREEN_SHARE_PORTAL_MISSING_MESSAGE },
        { CaptureTargetState::share_ended, SCREEN_SHARE_ENDED_MESSAGE },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.message);
        SteppedTime time;
        FakeScreen screen;
        BackendLog log;
        Reports reports;
        // One picture, then the share gives nothing for good.
        screen.script(GrabStatus::frame);
        for (int i = 0; i < 4; ++i) {
            screen.script(GrabStatus::target_missing, "the portal said no", row.state);
        }
        ScreenCaptureWorker worker(
            options(), reports.callbacks(&time), time.environment({ fake_backend("portal", screen, log) }));
        worker.start();
        time.run_cycles(5);
        EXPECT_TRUE(worker.is_running());
        worker.stop();
        EXPECT_EQ(reports.errors, std::vector<std::string> { row.message });
        EXPECT_EQ(reports.target_states, std::vector<CaptureTargetState> { row.state });
        EXPECT_NE(
            std::find(reports.statuses.begin(), reports.statuses.end(), "Screen share unavailable: the portal said no"),
            reports.statuses.end());
    }
}

// A backend whose open waits (as for the desktop's share dialog) until it is interrupted.
class WaitingBackend final : public CaptureBackend {
public:
    explicit WaitingBackend(std::shared_ptr<Event> interrupted)
        : m_interrupted(std::move(interrupted))
    {
    }
    bool open(int /*monitor_index*/, std::string& error) override
    {
        if (!m_interrupted->wait_for(60.0)) {
            error = "never interrupted";
            return false;
        }
        error = "interrupted";
        return false;
    }
    GrabResult grab() override { return {}; }
    void close() override { }
    void interrupt() override { m_interrupted->set(); }

private:
    std::shared_ptr<Event> m_interrupted;
};

TEST(ScreenCaptureWorker, StopInterruptsABackendThatIsStillOpening)
{
    auto interrupted = std::make_shared<Event>();
    auto opening = std::make_shared<Event>();
    Reports reports;
    ScreenCaptureEnvironment environment;
    environment.backends = [&](const CaptureBackendRequest&) {
        return std::vector<CaptureBackendFactory> { { "waiting", [&] {
                                                         opening->set();
                                                         return std::make_unique<WaitingBackend>(interrupted);
                                                     } } };
    };
    ScreenCaptureWorker worker(options(), reports.callbacks(nullptr), environment);
    worker.start();
    ASSERT_TRUE(opening->wait_for(30.0));
    worker.stop();
    EXPECT_TRUE(interrupted->is_set());
    ASSERT_TRUE(test::wait_until([&] { return !worker.is_running(); }));
    // Stopping is not a failure to report.
    EXPECT_TRUE(reports.errors.empty());
}

TEST(ScreenCaptureWorker, AFreshLookBeforeStartIsLost)
{
    SteppedTime time;
    FakeScreen screen;
    BackendLog log;
    Reports reports;
    ScreenCaptureWorker worker(
        options(), reports.callbacks(&time), time.environment({ fake_backend("fake", screen, log) }));
    worker.request_snapshot();
    worker.start();
    time.run_cycles(1);
    worker.stop();
    ASSERT_EQ(reports.frames.size(), 1U);
    EXPECT_EQ(reports.frames[0].event, "major_screen_change");
}

TEST(ScreenCaptureWorker, OpensTheFirstBackendThatWorks)
{
    struct Case {
        const char* name;
        const char* first_error;
        const char* second_error;
        std::vector<std::string> statuses;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        { "first opens", "", "", { "Screen capture started (xshm)", "Screen capture stopped" }, {} },
        { "fallback opens", "no MIT-SHM", "", { "Screen capture started (x11)", "Screen capture stopped" }, {} },
        { "neither opens", "no MIT-SHM", "no display", {},
            { "画面キャプチャを開始できません: xshm: no MIT-SHM; x11: no display" } },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SteppedTime time;
        FakeScreen screen;
        BackendLog first_log;
        BackendLog second_log;
        Reports reports;
        const std::string first_error = row.first_error;
        const std::string second_error = row.second_error;
        ScreenCaptureWorker worker(options(), reports.callbacks(&time),
            time.environment({ fake_backend("xshm", screen, first_log, [first_error] { return first_error; }),
                fake_backend("x11", screen, second_log, [second_error] { return second_error; }) }));
        worker.start();
        if (row.errors.empty()) {
            time.run_cycles(1);
            EXPECT_EQ(reports.frames.size(), 1U);
        } else {
            for (int i = 0; i < 500 && worker.is_running(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_FALSE(worker.is_running()); // the thread ended by itself
            EXPECT_TRUE(time.waits().empty());
        }
        worker.stop();
        EXPECT_EQ(reports.statuses, row.statuses);
        EXPECT_EQ(reports.errors, row.errors);
    }
}

TEST(ScreenCaptureWorker, FallsBackWhenAGrabFails)
{
    SteppedTime time;
    FakeScreen first_screen;
    FakeScreen second_screen;
    first_screen.time = &time;
    first_screen.grab_seconds = 0.25;
    BackendLog first_log;
    BackendLog second_log;
    Reports reports;
    std::atomic<bool> second_opens { false };
    ScreenCaptureWorker worker(options(), reports.callbacks(&time),
        time.environment({ fake_backend("xshm", first_screen, first_log),
            fake_backend("x11", second_screen, second_log,
                [&second_opens] { return second_opens ? std::string() : std::string("no display"); }) }));
    worker.start();
    time.run_cycles(1);

    // The fallback cannot open: stay on the first backend, which is grabbed again next cycle.
    first_screen.script(GrabStatus::failed, "device lost");
    time.run_cycles(2);
    EXPECT_EQ(reports.errors, (std::vector<std::string> { "画面取得エラー: device lost; x11 fallback: no display" }));
    EXPECT_EQ(first_log.grabs, 3);
    EXPECT_EQ(first_log.closes, 0);

    // Now it opens: switch for good.
    second_opens = true;
    first_screen.script(GrabStatus::failed, "device lost");
    time.run_cycles(1);
    EXPECT_EQ(reports.statuses.back(), "xshm failed during capture; switched to x11");
    EXPECT_EQ(first_log.closes, 1);
    worker.request_snapshot();
    time.run_cycles(1);
    EXPECT_EQ(second_log.grabs, 1);
    EXPECT_EQ(reports.events().back(), "fresh_observation");

    // A failing grab on the last backend is reported as it is.
    second_screen.script(GrabStatus::failed, "BadMatch");
    time.run_cycles(1);
    EXPECT_EQ(reports.errors.back(), "画面取得エラー: BadMatch");
    worker.stop();
    EXPECT_EQ(second_log.closes, 1);
    // After a failed grab the worker waits a full interval; otherwise the rest of it.
    EXPECT_EQ(time.waits(), (std::vector<double> { 1.75, 2.0, 1.75, 2.0, 2.0, 2.0 }));
}

TEST(ScreenCaptureWorker, StopEndsAWaitAtOnceAndDoesNotWaitForeverOnABusyCallback)
{
    FakeScreen screen;
    BackendLog log;
    Reports reports;
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool hold = false;
    bool held = false;
    reports.before_frame = [&](const CaptureFrame&) {
        std::unique_lock lock(gate_mutex);
        held = hold;
        gate_changed.notify_all();
        gate_changed.wait(lock, [&] { return !hold; });
    };
    ScreenCaptureEnvironment environment;
    environment.backends = [&](const CaptureBackendRequest&) {
        return std::vector<CaptureBackendFactory> { fake_backend("fake", screen, log) };
    };
    ScreenCaptureWorker worker(options(30.0), reports.callbacks(nullptr), environment);

    // A 30 s interval: stop must not wait for it (the bound leaves a loaded machine room and
    // still lies far below the interval).
    worker.start();
    ASSERT_TRUE(test::wait_until([&] { return !reports.events().empty(); }));
    ASSERT_EQ(reports.events().size(), 1U);
    auto began = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_FALSE(worker.is_running());

    // A callback that does not return: stop gives up after its bound (here 31 s would be the
    // interval rule; use a short interval so the bound is 2 s).
    ScreenCaptureWorker busy(options(0.5), reports.callbacks(nullptr), environment);
    {
        std::lock_guard lock(gate_mutex);
        hold = true;
    }
    busy.start();
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate_changed.wait_for(lock, 5s, [&] { return held; }));
    }
    began = std::chrono::steady_clock::now();
    busy.stop();
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 15s);
    EXPECT_FALSE(busy.is_running());
    {
        std::lock_guard lock(gate_mutex);
        hold = false;
    }
    gate_changed.notify_all();
    // The worker can be started again; the detector remembers the last grab, so an unchanged
    // screen gives no new first frame.
    busy.start();
    EXPECT_TRUE(busy.is_running());
    busy.stop();
}

TEST(Monitors, FromTheGrabbersAreaList)
{
    const std::vector<ScreenArea> two { { 0, 0, 3840, 1080 }, { 0, 0, 1920, 1080 }, { 1920, 0, 1280, 1024 } };
    const std::vector<MonitorInfo> monitors = monitors_from_areas(true, two);
    ASSERT_EQ(monitors.size(), 2U);
    EXPECT_EQ(monitors[1].index, 1);
    EXPECT_EQ(monitors[1].name, "Monitor 2");
    EXPECT_EQ(monitors[1].display_name(), "Monitor 2  ·  1280×1024");

    for (const bool ok : { true, false }) {
        const std::vector<MonitorInfo> placeholder = monitors_from_areas(ok, { { 0, 0, 800, 600 } });
        ASSERT_EQ(placeholder.size(), 1U);
        EXPECT_EQ(placeholder[0].index, 0);
        EXPECT_EQ(placeholder[0].name, "Primary monitor (capture backend required)");
        EXPECT_EQ(placeholder[0].display_name(), "Primary monitor (capture backend required)  ·  サイズ未取得");
    }

    // Which area a grabber takes for a monitor index.
    struct Row {
        std::vector<ScreenArea> areas;
        int index;
        int expected_x;
        int expected_width;
    };
    const Row rows[] = {
        { two, 0, 0, 1920 }, { two, 1, 1920, 1280 }, { two, 5, 1920, 1280 }, // past the last: the last monitor
        { { { 0, 0, 800, 600 } }, 3, 0, 800 }, // no single monitor: the whole desktop
    };
    for (const Row& row : rows) {
        const ScreenArea area = choose_screen_area(row.areas, row.index);
        EXPECT_EQ(area.x, row.expected_x) << "index " << row.index;
        EXPECT_EQ(area.width, row.expected_width) << "index " << row.index;
    }
}

} // namespace
} // namespace brivane
