// The capture card's choice of what to look at (the whole monitor, one window, a region) on both
// provider windows, and its word while the chosen window or the desktop's screen share cannot be seen.

#include "capture/backends/portal_notices.h"
#include "ui/gemini_window.h"
#include "ui/main_window.h"
#include "ui/window_list_combo.h"

#include <QComboBox>
#include <QLabel>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace brivane {
namespace {

const QString MISSING_NOTICE
    = QStringLiteral("選んだウィンドウが見つかりません（閉じたか最小化されています）。送信を止めています。");

template <typename Window, typename Settings> void expect_target_kept_and_shown(Settings settings)
{
    // A window that is not open now (the test display lists none of this name) and a region.
    settings.capture.target = { CaptureTargetKind::window, { "brivane-closed-game", "Level 9" }, { 12, 34, 800, 600 } };
    Window window(settings, {}, {});
    window.show();
    auto* kind = window.template findChild<QComboBox*>(QStringLiteral("capture_target_combo"));
    auto* windows = window.template findChild<WindowListCombo*>(QStringLiteral("capture_window_combo"));
    auto* width = window.template findChild<QSpinBox*>(QStringLiteral("region_width_spin"));
    ASSERT_NE(kind, nullptr);
    ASSERT_NE(windows, nullptr);
    ASSERT_NE(width, nullptr);
    EXPECT_TRUE(windows->isVisible());
    EXPECT_FALSE(width->isVisible());
    EXPECT_EQ(window.collect_settings().capture.target, settings.capture.target);

    kind->setCurrentIndex(kind->findData(static_cast<int>(CaptureTargetKind::region)));
    EXPECT_FALSE(windows->isVisible());
    EXPECT_TRUE(width->isVisible());
    width->setValue(1024);
    const CaptureTarget collected = window.collect_settings().capture.target;
    EXPECT_EQ(collected.kind, CaptureTargetKind::region);
    EXPECT_EQ(collected.region, (CaptureRegion { 12, 34, 1024, 600 }));
    EXPECT_EQ(collected.window, settings.capture.target.window);

    // The word appears while the window is gone and leaves when it is back or the session ends.
    window.set_running(true);
    window.set_capture_target_state(CaptureTargetState::window_missing);
    EXPECT_EQ(window.capture_target_notice_text(), MISSING_NOTICE);
    window.set_capture_target_state(CaptureTargetState::capturing);
    EXPECT_EQ(window.capture_target_notice_text(), QString());
    window.set_capture_target_state(CaptureTargetState::window_missing);
    window.set_running(false);
    EXPECT_EQ(window.capture_target_notice_text(), QString());
}

TEST(CaptureTargetCard, BothWindowsKeepTheChosenTargetAndSayWhenTheWindowIsGone)
{
    expect_target_kept_and_shown<MainWindow>(AppSettings());
    expect_target_kept_and_shown<GeminiWindow>(GeminiSettings::from_dict(Json::object()));
}

template <typename Window, typename Settings> void expect_the_desktop_to_choose(Settings settings)
{
    settings.capture.target = { CaptureTargetKind::window, { "brivane-closed-game", "Level 9" }, {} };
    Window window(settings, {}, {});
    window.show();
    window.set_desktop_chooses_window(true);
    auto* windows = window.template findChild<WindowListCombo*>(QStringLiteral("capture_window_combo"));
    auto* note = window.template findChild<QLabel*>(QStringLiteral("capture_window_note"));
    ASSERT_NE(windows, nullptr);
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(windows->isVisible()) << "no list of windows the share could not show";
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QString::fromUtf8(SCREEN_SHARE_WINDOW_NOTE));
    EXPECT_EQ(window.collect_settings().capture.target, settings.capture.target);

    const struct {
        CaptureTargetState state;
        const char* message;
    } cases[] = {
        { CaptureTargetState::share_refused, SCREEN_SHARE_REFUSED_MESSAGE },
        { CaptureTargetState::portal_missing, SCREEN_SHARE_PORTAL_MISSING_MESSAGE },
        { CaptureTargetState::share_ended, SCREEN_SHARE_ENDED_MESSAGE },
    };
    window.set_running(true);
    for (const auto& row : cases) {
        window.set_capture_target_state(row.state);
        EXPECT_EQ(window.capture_target_notice_text(), QString::fromUtf8(row.message));
    }
    window.set_running(false);
    EXPECT_EQ(window.capture_target_notice_text(), QString());
}

TEST(CaptureTargetCard, OnAWaylandDesktopTheShareDialogChoosesTheWindowAndWhatBecameOfTheShareIsShown)
{
    expect_the_desktop_to_choose<MainWindow>(AppSettings());
    expect_the_desktop_to_choose<GeminiWindow>(GeminiSettings::from_dict(Json::object()));
}

TEST(CaptureTargetCard, TheWindowListIsTakenAgainOnEachOpening)
{
    std::vector<CaptureWindowInfo> desktop { { 1, "obs", "OBS", true }, { 2, "game.exe", "Game", true } };
    int listings = 0;
    WindowListCombo combo([&] {
        ++listings;
        return desktop;
    });
    combo.choose({ "game.exe", "Game" });
    EXPECT_EQ(combo.currentText(), QStringLiteral("Game  ·  game.exe"));
    desktop.push_back({ 3, "chromium", "Guide", true });
    desktop.erase(desktop.begin() + 1); // the game closed
    combo.showPopup();
    combo.hidePopup();
    EXPECT_EQ(listings, 2);
    ASSERT_EQ(combo.count(), 3);
    EXPECT_EQ(combo.itemText(2), QStringLiteral("Guide  ·  chromium"));
    EXPECT_EQ(combo.currentText(), QStringLiteral("Game  ·  game.exe（いまは見つかりません）"));
    EXPECT_EQ(combo.chosen(), (CaptureWindowRef { "game.exe", "Game" }));

    // With no window chosen yet, the open windows are offered but none is chosen for the player.
    combo.choose({});
    EXPECT_EQ(combo.chosen(), CaptureWindowRef {});
    EXPECT_EQ(combo.count(), 3);
}

} // namespace
} // namespace brivane
