// Screen capture on the display the tests run on (under Wine: the test X server, whose root window
// the test script paints in a known colour). The monitor list must match the screen, the GDI
// grabber must return what is shown, and the worker must fall back to GDI when DXGI Desktop
// Duplication is not available, as on remote desktops, some laptops and Wine.

#include "capture/backends/dxgi_capture_backend_win.h"
#include "capture/backends/gdi_capture_backend_win.h"
#include "capture/backends/windows_screen_win.h"
#include "capture/monitor_info.h"
#include "capture/screen_capture_worker.h"
#include "common/windows_text.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>

namespace brivane {
namespace {

using namespace std::chrono_literals;

struct Colour {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Colour&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Colour& colour)
{
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
    return out << text;
}

Colour pixel_at(const BgrFrameView& frame, int x, int y)
{
    const std::uint8_t* pixel = frame.row(y) + static_cast<std::size_t>(x) * frame.bytes_per_pixel;
    return Colour { pixel[2], pixel[1], pixel[0] };
}

// What the test script set up: the screen size ("1920x1080") and the root window's colour ("RRGGBB").
struct TestScreen {
    int width = 0;
    int height = 0;
    Colour background;
};

std::optional<TestScreen> test_screen()
{
    const std::string size = windows_test::environment_text(L"BRIVANE_TEST_SCREEN_SIZE");
    const std::string colour = windows_test::environment_text(L"BRIVANE_TEST_ROOT_COLOUR");
    TestScreen screen;
    unsigned rgb = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &screen.width, &screen.height) != 2
        || std::sscanf(colour.c_str(), "%6x", &rgb) != 1) {
        return std::nullopt;
    }
    screen.background
        = Colour { static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF) };
    return screen;
}

// A borderless top-most window filled with one colour: an X client on the test display under Wine.
class PaintedWindow {
public:
    PaintedWindow(RECT area, Colour colour)
        : m_brush(CreateSolidBrush(RGB(colour.red, colour.green, colour.blue)))
    {
        WNDCLASSW window_class {};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hbrBackground = m_brush;
        window_class.lpszClassName = L"BrivanePaintedWindow";
        RegisterClassW(&window_class);
        m_window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, window_class.lpszClassName, L"テスト",
            WS_POPUP | WS_VISIBLE, area.left, area.top, area.right - area.left, area.bottom - area.top, nullptr,
            nullptr, window_class.hInstance, nullptr);
        if (m_window != nullptr) {
            UpdateWindow(m_window);
        }
    }
    ~PaintedWindow()
    {
        if (m_window != nullptr) {
            DestroyWindow(m_window);
        }
        DeleteObject(m_brush);
    }
    PaintedWindow(const PaintedWindow&) = delete;
    PaintedWindow& operator=(const PaintedWindow&) = delete;

    [[nodiscard]] bool exists() const { return m_window != nullptr; }

private:
    HBRUSH m_brush;
    HWND m_window = nullptr;
};

class ScreenCaptureTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::optional<TestScreen> screen = test_screen();
        ASSERT_TRUE(screen) << "BRIVANE_TEST_SCREEN_SIZE and BRIVANE_TEST_ROOT_COLOUR are not set: run the "
                               "Windows tests through scripts/run-windows-tests.sh";
        m_screen = *screen;
    }

    TestScreen m_screen;
};

TEST_F(ScreenCaptureTest, MonitorListMatchesTheScreen)
{
    std::vector<WindowsMonitor> monitors;
    std::string error;
    ASSERT_TRUE(enumerate_windows_monitors(monitors, error)) << error;
    ASSERT_EQ(monitors.size(), 1U);
    EXPECT_EQ(monitors[0].area.x, 0);
    EXPECT_EQ(monitors[0].area.y, 0);
    EXPECT_EQ(monitors[0].area.width, m_screen.width);
    EXPECT_EQ(monitors[0].area.height, m_screen.height);

    const std::vector<MonitorInfo> listed = list_monitors();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].index, 0);
    EXPECT_EQ(listed[0].display_name(),
        "Monitor 1  ·  " + std::to_string(m_screen.width) + "×" + std::to_string(m_screen.height));
}

// The grab shows the root window's colour and a window painted in another colour where it lies, in
// rows from the top (a bottom-up bitmap would show the window near the bottom).
TEST_F(ScreenCaptureTest, GdiGrabberReturnsWhatTheScreenShows)
{
    const Colour window_colour { 0xd2, 0x3c, 0x5a };
    const RECT area { 100, 60, 500, 260 };
    const PaintedWindow window(area, window_colour);
    ASSERT_TRUE(window.exists()) << windows_error_text(GetLastError());

    GdiCaptureBackend gdi;
    std::string error;
    ASSERT_TRUE(gdi.open(0, error)) << error;
    GrabResult grab;
    Colour in_window;
    const bool shown = windows_test::wait_until(
        [&] {
            grab = gdi.grab();
            if (grab.status != GrabStatus::frame) {
                return false;
            }
            in_window = pixel_at(grab.frame, 300, 160);
            return in_window == window_colour;
        },
        30s);
    ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
    ASSERT_TRUE(shown) << "the painted window did not appear in the grab; its centre shows " << in_window;

    const BgrFrameView& frame = grab.frame;
    EXPECT_EQ(frame.width, m_screen.width);
    EXPECT_EQ(frame.height, m_screen.height);
    EXPECT_EQ(pixel_at(frame, 300, m_screen.height - 1 - 160), m_screen.background);
    EXPECT_EQ(pixel_at(frame, 5, 5), m_screen.background);
    EXPECT_EQ(pixel_at(frame, m_screen.width - 6, m_screen.height - 6), m_screen.background);
    EXPECT_EQ(pixel_at(frame, area.left - 2, 160), m_screen.background);
    EXPECT_EQ(pixel_at(frame, area.left + 2, 160), window_colour);
    gdi.close();
}

// Desktop Duplication needs a display driver that offers it: under Wine (and over remote desktop)
// opening fails, and the failure must say why, readably.
TEST_F(ScreenCaptureTest, DxgiGrabberWorksOrSaysWhyNot)
{
    DxgiCaptureBackend dxgi;
    std::string error;
    if (!dxgi.open(0, error)) {
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(utf8_to_wide(error).find(L'\uFFFD'), std::wstring::npos) << error;
        std::cout << "[ note     ] DXGI Desktop Duplication is unavailable here: " << error << "\n";
        return;
    }
    GrabResult grab;
    const bool grabbed = windows_test::wait_until(
        [&] {
            grab = dxgi.grab();
            return grab.status != GrabStatus::no_frame;
        },
        30s);
    ASSERT_TRUE(grabbed) << "no desktop image within 30 s";
    ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
    EXPECT_EQ(grab.frame.width, m_screen.width);
    EXPECT_EQ(grab.frame.height, m_screen.height);
    EXPECT_EQ(pixel_at(grab.frame, 5, 5), m_screen.background);
}

// What the worker reported, gathered from its thread.
struct WorkerReports {
    std::mutex mutex;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    std::vector<CaptureFrame> frames;
    std::string thread_name;
};

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetThreadDescriptionFunction get_thread_description()
{
    const FARPROC address = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
    return reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(address));
}

std::string current_thread_description()
{
    const GetThreadDescriptionFunction function = get_thread_description();
    PWSTR description = nullptr;
    if (function == nullptr || FAILED(function(GetCurrentThread(), &description)) || description == nullptr) {
        return {};
    }
    std::string name = wide_to_utf8(description);
    LocalFree(description);
    return name;
}

// The worker with the program's own backend list: DXGI first, GDI when DXGI cannot be opened.
TEST_F(ScreenCaptureTest, WorkerFallsBackToGdiAndDeliversTheScreen)
{
    std::string dxgi_error;
    const bool dxgi_opens = DxgiCaptureBackend().open(0, dxgi_error);
    const std::string expected_backend = dxgi_opens ? "dxgi" : "gdi";

    WorkerReports reports;
    ScreenCaptureCallbacks callbacks;
    callbacks.on_frame = [&](const CaptureFrame& frame) {
        std::lock_guard lock(reports.mutex);
        reports.frames.push_back(frame);
    };
    callbacks.on_status = [&](const std::string& line) {
        std::lock_guard lock(reports.mutex);
        reports.statuses.push_back(line);
        reports.thread_name = current_thread_description();
    };
    callbacks.on_error = [&](const std::string& line) {
        std::lock_guard lock(reports.mutex);
        reports.errors.push_back(line);
    };
    ScreenCaptureOptions options;
    options.interval_seconds = 0.5;
    ScreenCaptureWorker worker(options, callbacks);
    worker.start();
    const bool delivered = windows_test::wait_until(
        [&] {
            std::lock_guard lock(reports.mutex);
            return !reports.frames.empty() || !reports.errors.empty();
        },
        60s);
    worker.stop();

    std::lock_guard lock(reports.mutex);
    ASSERT_TRUE(delivered) << "no frame within 60 s";
    EXPECT_TRUE(reports.errors.empty()) << reports.errors.front();
    ASSERT_EQ(reports.statuses.size(), 2U);
    EXPECT_EQ(reports.statuses[0], "Screen capture started (" + expected_backend + ")");
    EXPECT_EQ(reports.statuses[1], "Screen capture stopped");
    if (get_thread_description() != nullptr) {
        EXPECT_EQ(reports.thread_name, "screen-capture");
    }

    ASSERT_FALSE(reports.frames.empty());
    const CaptureFrame& first = reports.frames.front();
    EXPECT_TRUE(first.is_initial);
    EXPECT_EQ(first.event, "major_screen_change");
    EXPECT_EQ(first.importance, 100);
    // The stand-in encoder keeps the resized pixels: "BGR3", width, height, then B, G, R rows.
    const std::vector<std::uint8_t>& bytes = first.jpeg_bytes;
    ASSERT_GT(bytes.size(), 12U);
    const auto number = [&](std::size_t at) {
        return static_cast<int>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    };
    const int width = number(4);
    const int height = number(8);
    EXPECT_EQ(width, 960); // the long edge is cut to 960
    EXPECT_EQ(height, m_screen.height * 960 / m_screen.width);
    ASSERT_EQ(bytes.size(), 12U + static_cast<std::size_t>(width) * height * 3);
    const BgrFrameView delivered_frame { bytes.data() + 12, width, height, 3, static_cast<std::size_t>(width) * 3 };
    EXPECT_EQ(pixel_at(delivered_frame, width / 2, height / 2), m_screen.background);
}

} // namespace
} // namespace brivane
