// One window grabbed with PrintWindow under Wine: the window list names it with its program, a
// window in front of it does not show in its grab, and a closed window is missing.

#include "capture/backends/printwindow_capture_backend_win.h"
#include "capture/capture_target.h"
#include "common/windows_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brivane {
namespace {

// A titled application window whose class brush paints it one colour.
class ColouredWindow {
public:
    ColouredWindow(const wchar_t* title, RECT area, COLORREF colour, DWORD extra_style = 0)
        : m_brush(CreateSolidBrush(colour))
    {
        const std::wstring class_name = std::wstring(L"BrivaneColouredWindow") + std::to_wstring(colour);
        WNDCLASSW window_class {};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hbrBackground = m_brush;
        window_class.lpszClassName = class_name.c_str();
        RegisterClassW(&window_class);
        m_window = CreateWindowExW(extra_style, class_name.c_str(), title, WS_POPUP | WS_VISIBLE, area.left, area.top,
            area.right - area.left, area.bottom - area.top, nullptr, nullptr, window_class.hInstance, nullptr);
        if (m_window != nullptr) {
            UpdateWindow(m_window);
        }
    }
    ~ColouredWindow()
    {
        close();
        DeleteObject(m_brush);
    }
    ColouredWindow(const ColouredWindow&) = delete;
    ColouredWindow& operator=(const ColouredWindow&) = delete;

    void close()
    {
        if (m_window != nullptr) {
            DestroyWindow(m_window);
            m_window = nullptr;
        }
    }
    [[nodiscard]] HWND handle() const { return m_window; }

private:
    HBRUSH m_brush;
    HWND m_window = nullptr;
};

std::string own_program()
{
    wchar_t path[MAX_PATH] {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring text(path);
    return wide_to_utf8(text.substr(text.find_last_of(L"\\/") + 1));
}

TEST(WindowCapture, ACoveredWindowYieldsItsOwnContentUntilItIsClosed)
{
    ColouredWindow game(L"Brivane ゲーム", { 100, 100, 420, 340 }, RGB(0xd0, 0x20, 0x20));
    ColouredWindow tool(L"Brivane tool", { 0, 0, 50, 50 }, RGB(0, 0, 0), WS_EX_TOOLWINDOW);
    ASSERT_NE(game.handle(), nullptr);
    const std::string program = own_program();

    const std::vector<CaptureWindowInfo> windows = list_capture_windows();
    const CaptureWindowInfo* listed = find_capture_window(windows, { program, "Brivane ゲーム" });
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->id, reinterpret_cast<std::uintptr_t>(game.handle()));
    EXPECT_EQ(listed->title, "Brivane ゲーム");
    for (const CaptureWindowInfo& window : windows) {
        EXPECT_NE(window.title, "Brivane tool"); // tool windows are left out
    }

    ColouredWindow cover(L"Brivane chat", { 50, 50, 600, 500 }, RGB(0x20, 0x40, 0xe0), WS_EX_TOPMOST);
    PrintWindowCaptureBackend backend({ program, "Brivane ゲーム" });
    std::string error;
    ASSERT_TRUE(backend.open(0, error)) << error;
    GrabResult grab = backend.grab();
    ASSERT_EQ(grab.status, GrabStatus::frame) << grab.error;
    EXPECT_EQ(grab.frame.width, 320);
    EXPECT_EQ(grab.frame.height, 240);
    const std::uint8_t* centre = grab.frame.row(120) + 160 * 4;
    EXPECT_EQ(centre[2], 0xd0); // red: the game, not the chat in front of it
    EXPECT_EQ(centre[1], 0x20);
    EXPECT_EQ(centre[0], 0x20);

    // (Minimising is not checked here: under Wine without a window manager the window never
    // becomes iconic.) The chat window is this program's too and would be taken in the game's place.
    cover.close();
    game.close();
    EXPECT_EQ(backend.grab().status, GrabStatus::target_missing);
    backend.close();
}

} // namespace
} // namespace brivane
