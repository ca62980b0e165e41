// Capture from a real X server (Xvfb from scripts/test-env.sh): the test paints a window that
// covers the screen and checks what the grabbers and the worker see.

#include "capture/backends/x11_capture_backend.h"
#include "capture/backends/xshm_capture_backend.h"
#include "capture/monitor_info.h"
#include "capture/screen_capture_worker.h"
#include "jpeg_test_support.h"
#include "support/devices/screen_painter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace brivane {
namespace {

using namespace std::chrono_literals;

// Xvfb started without -noreset resets itself whenever its last client leaves, and refuses
// connections meanwhile; one connection held for the whole run keeps it up between tests.
class KeepDisplayOpen : public testing::Environment {
public:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            return;
        }
        // A reset may be under way when this process starts (the previous one just left).
        for (int attempt = 0; attempt < 60; ++attempt) {
            m_connection = xcb_connect(nullptr, nullptr);
            if (xcb_connection_has_error(m_connection) == 0) {
                return;
            }
            xcb_disconnect(m_connection);
            m_connection = nullptr;
            std::this_thread::sleep_for(50ms);
        }
    }
    void TearDown() override
    {
        if (m_connection != nullptr) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
        }
    }

private:
    xcb_connection_t* m_connection = nullptr;
};

[[maybe_unused]] testing::Environment* const keep_display_open = testing::AddGlobalTestEnvironment(new KeepDisplayOpen);

class X11Capture : public testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "no X display: run under scripts/test-env.sh (Xvfb)";
        }
        ASSERT_TRUE(m_painter.open()) << "cannot open DISPLAY " << display;
        m_painter.fill(0, 0, m_painter.width(), m_painter.height(), 0x303030);
    }

    test::ScreenPainter m_painter;
};

TEST_F(X11Capture, ListsTheMonitorsOfTheDisplay)
{
    const std::vector<MonitorInfo> monitors = list_monitors();
    ASSERT_FALSE(monitors.empty());
    EXPECT_EQ(monitors[0].index, 0);
    EXPECT_EQ(monitors[0].name, "Monitor 1");
    EXPECT_EQ(monitors[0].width, m_painter.width());
    EXPECT_EQ(monitors[0].height, m_painter.height());
}

TEST(X11CaptureWithoutDisplay, ListsThePlaceholderMonitor)
{
    const char* saved = std::getenv("DISPLAY");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("DISPLAY", ":4999", 1); // no server there
    const std::vector<MonitorInfo> monitors = list_monitors();
    std::string error;
    XshmCaptureBackend backend;
    const bool opened = backend.open(0, error);
    if (saved != nullptr) {
        ::setenv("DISPLAY", previous.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    ASSERT_EQ(monitors.size(), 1U);
    EXPECT_EQ(monitors[0].display_name(), "Primary monitor (capture backend required)  ·  サイズ未取得");
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, "cannot open X display :4999");
}

TEST_F(X11Capture, BothGrabbersReadBlueGreenRedPixels)
{
    m_painter.fill(100, 50, 40, 30, 0xff0000); // red
    m_painter.fill(300, 200, 10, 10, 0x00ff80); // green with some blue
    XshmCaptureBackend shared_memory;
    X11CaptureBackend core;
    for (CaptureBackend* backend :
        { static_cast<CaptureBackend*>(&shared_memory), static_cast<CaptureBackend*>(&core) }) {
        std::string error;
        ASSERT_TRUE(backend->open(0, error)) << error;
        for (int round = 0; round < 2; ++round) { // buffers are reused between grabs
            const GrabResult grab = backend->grab();
            ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
            EXPECT_EQ(grab.frame.width, m_painter.width());
            EXPECT_EQ(grab.frame.height, m_painter.height());
            const std::uint8_t* red = grab.frame.row(60) + 110 * grab.frame.bytes_per_pixel;
            EXPECT_EQ(red[0], 0);
            EXPECT_EQ(red[1], 0);
            EXPECT_EQ(red[2], 255);
            const std::uint8_t* green = grab.frame.row(205) + 305 * grab.frame.bytes_per_pixel;
            EXPECT_EQ(green[0], 0x80);
            EXPECT_EQ(green[1], 0xff);
            EXPECT_EQ(green[2], 0);
            const std::uint8_t* background = grab.frame.row(500) + 900 * grab.frame.bytes_per_pixel;
            EXPECT_EQ(background[0], 0x30);
        }
        backend->close();
        backend->close();
    }
}

struct Collected {
    std::mutex mutex;
    std::vector<CaptureFrame> frames;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;

    ScreenCaptureCallbacks callbacks()
    {
        return { [this](const CaptureFrame& frame) {
                    std::lock_guard lock(mutex);
                    frames.push_back(frame);
                },
            [this](const std::string& line) {
                std::lock_guard lock(mutex);
                statuses.push_back(line);
            },
            [this](const std::string& line) {
                std::lock_guard lock(mutex);
                errors.push_back(line);
            } };
    }

    std::size_t frame_count()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }

    bool wait_for_error(const std::string& line, std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex);
                if (std::find(errors.begin(), errors.end(), line) != errors.end()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (frame_count() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return frame_count() >= count;
    }
};

ScreenCaptureOptions fast_options()
{
    ScreenCaptureOptions options;
    options.interval_seconds = 0.5;
    return options;
}

// The real MIT-SHM grabber, counting its grabs.
class CountingGrabs final : public CaptureBackend {
public:
    explicit CountingGrabs(std::shared_ptr<std::atomic<int>> grabs)
        : m_grabs(std::move(grabs))
    {
    }
    bool open(int monitor_index, std::string& error) override { return m_inner.open(monitor_index, error); }
    GrabResult grab() override
    {
        GrabResult result = m_inner.grab();
        ++*m_grabs;
        return result;
    }
    void close() override { m_inner.close(); }

private:
    XshmCaptureBackend m_inner;
    std::shared_ptr<std::atomic<int>> m_grabs;
};

TEST_F(X11Capture, WorkerDeliversTheFirstFrameThenOnlyARealChange)
{
    Collected collected;
    auto grabs = std::make_shared<std::atomic<int>>(0);
    ScreenCaptureEnvironment environment;
    environment.backends = [grabs](const CaptureBackendRequest&) {
        return std::vector<CaptureBackendFactory> {
            { "xshm", [grabs] { return std::make_unique<CountingGrabs>(grabs); } }, platform_capture_backends().at(1)
        };
    };
    ScreenCaptureWorker worker(fast_options(), collected.callbacks(), environment);
    worker.start();
    ASSERT_TRUE(collected.wait_for_frames(1));
    {
        std::lock_guard lock(collected.mutex);
        const CaptureFrame& first = collected.frames[0];
        EXPECT_EQ(first.event, "major_screen_change");
        EXPECT_EQ(first.importance, 100);
        EXPECT_TRUE(first.is_initial);
        const test::DecodedJpeg decoded = test::decode_jpeg(first.jpeg_bytes);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.width, 960);
        EXPECT_EQ(decoded.height, 540);
        EXPECT_EQ(collected.statuses.at(0), "Screen capture started (xshm)");
    }
    // Three more looks at an unchanged screen: nothing.
    const int grabs_so_far = grabs->load();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (grabs->load() < grabs_so_far + 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(grabs->load(), grabs_so_far + 3);
    EXPECT_EQ(collected.frame_count(), 1U);

    // Most of the screen turns white.
    m_painter.fill(0, 0, m_painter.width(), m_painter.height() * 3 / 4, 0xffffff);
    ASSERT_TRUE(collected.wait_for_frames(2));
    worker.stop();
    std::lock_guard lock(collected.mutex);
    const CaptureFrame& change = collected.frames[1];
    EXPECT_FALSE(change.is_initial);
    EXPECT_EQ(change.event, "major_screen_change");
    EXPECT_NEAR(change.diff_score, 0.75 * (255 - 0x30) / 255.0, 0.02);
    EXPECT_EQ(collected.statuses.back(), "Screen capture stopped");
    EXPECT_TRUE(collected.errors.empty());
}

TEST_F(X11Capture, ABlackScreenIsReportedOnceAndNotSent)
{
    m_painter.fill(0, 0, m_painter.width(), m_painter.height(), 0x000000);
    Collected collected;
    ScreenCaptureWorker worker(fast_options(), collected.callbacks());
    worker.start();
    ASSERT_TRUE(collected.wait_for_error(BLACK_SCREEN_MESSAGE));
    EXPECT_EQ(collected.frame_count(), 0U);

    // The game appears: its first picture goes out as the run's first frame.
    m_painter.fill(0, 0, m_painter.width(), m_painter.height(), 0x303030);
    ASSERT_TRUE(collected.wait_for_frames(1));
    worker.stop();
    std::lock_guard lock(collected.mutex);
    EXPECT_TRUE(collected.frames[0].is_initial);
    EXPECT_EQ(collected.errors, std::vector<std::string> { BLACK_SCREEN_MESSAGE });
}

// The real MIT-SHM grabber, made to fail on its second grab.
class FailingAfterOneGrab final : public CaptureBackend {
public:
    bool open(int monitor_index, std::string& error) override { return m_inner.open(monitor_index, error); }
    GrabResult grab() override
    {
        if (++m_grabs >= 2) {
            return GrabResult { GrabStatus::failed, {}, "segment lost" };
        }
        return m_inner.grab();
    }
    void close() override { m_inner.close(); }

private:
    XshmCaptureBackend m_inner;
    int m_grabs = 0;
};

TEST_F(X11Capture, WorkerFallsBackFromSharedMemoryToGetImage)
{
    struct Case {
        const char* name;
        CaptureBackendFactory first;
        std::vector<std::string> expected_statuses;
    };
    struct CannotOpen final : CaptureBackend {
        bool open(int, std::string& error) override
        {
            error = "MIT-SHM attach failed";
            return false;
        }
        GrabResult grab() override { return {}; }
        void close() override { }
    };
    const Case cases[] = {
        { "xshm cannot open", { "xshm", [] { return std::make_unique<CannotOpen>(); } },
            { "Screen capture started (x11)" } },
        { "xshm fails during capture", { "xshm", [] { return std::make_unique<FailingAfterOneGrab>(); } },
            { "Screen capture started (xshm)", "xshm failed during capture; switched to x11" } },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Collected collected;
        ScreenCaptureEnvironment environment;
        environment.backends = [&row](const CaptureBackendRequest&) {
            return std::vector<CaptureBackendFactory> { row.first, platform_capture_backends().at(1) };
        };
        ScreenCaptureWorker worker(fast_options(), collected.callbacks(), environment);
        worker.start();
        ASSERT_TRUE(collected.wait_for_frames(1));
        // A fresh look after the switch comes from the GetImage grabber.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(collected.mutex);
                if (collected.statuses.size() >= row.expected_statuses.size()) {
                    break;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        worker.request_snapshot();
        ASSERT_TRUE(collected.wait_for_frames(2));
        worker.stop();
        std::lock_guard lock(collected.mutex);
        EXPECT_EQ(collected.frames[1].event, "fresh_observation");
        std::vector<std::string> expected = row.expected_statuses;
        expected.push_back("Screen capture stopped");
        EXPECT_EQ(collected.statuses, expected);
        EXPECT_TRUE(collected.errors.empty());
    }
}

} // namespace
} // namespace brivane
