// The hotkey fields of the windows: recording, cancelling and clearing a combination, and the
// window handing the new combinations on at once.
#include "ui/gemini_window.h"
#include "ui/key_capture_edit.h"
#include "ui/main_window.h"
#include "window_test_support.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace brivane {
namespace {

using test::child;

TEST(KeyCaptureEdit, ClickPressAndTheCombinationIsShownEscKeepsTheOldOneBackspaceClears)
{
    AppSettings settings;
    settings.hotkeys.look_now = "f11";
    MainWindow window(settings, {}, {});
    KeyCaptureEdit* look = child<KeyCaptureEdit>(window, "lookKeyEdit");
    KeyCaptureEdit* mute = child<KeyCaptureEdit>(window, "muteKeyEdit");
    ASSERT_NE(look, nullptr);
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(look->text(), QStringLiteral("F11")); // shown as the settings will hold it
    EXPECT_EQ(mute->text(), QString());
    QSignalSpy changed(&window, &MainWindow::settings_changed);

    QTest::mouseClick(mute, Qt::LeftButton);
    EXPECT_TRUE(mute->is_listening());
    // A modifier alone and a key no hotkey may use are not taken; the field keeps listening.
    QTest::keyClick(mute, Qt::Key_Control, Qt::ControlModifier);
    QTest::keyClick(mute, Qt::Key_VolumeUp);
    EXPECT_TRUE(mute->is_listening());
    QTest::keyClick(mute, Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(mute->is_listening());
    EXPECT_EQ(mute->text(), QStringLiteral("Ctrl+Shift+M"));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.last().at(0).value<AppSettings>().hotkeys.mute_toggle, "Ctrl+Shift+M");
    EXPECT_EQ(changed.last().at(0).value<AppSettings>().hotkeys.look_now, "F11");

    // Esc gives up: the old combination stays and nothing changes.
    QTest::mouseClick(look, Qt::LeftButton);
    EXPECT_EQ(look->text(), QString());
    QTest::keyClick(look, Qt::Key_Escape);
    EXPECT_EQ(look->text(), QStringLiteral("F11"));
    EXPECT_EQ(changed.count(), 1);
    // Tab and Esc with a modifier are keys like any other.
    QTest::mouseClick(look, Qt::LeftButton);
    QTest::keyClick(look, Qt::Key_Tab, Qt::AltModifier);
    EXPECT_EQ(look->text(), QStringLiteral("Alt+Tab"));
    // Backspace clears: the hotkey is off.
    QTest::mouseClick(look, Qt::LeftButton);
    QTest::keyClick(look, Qt::Key_Backspace);
    EXPECT_EQ(look->sequence(), QString());
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.last().at(0).value<AppSettings>().hotkeys.look_now, "");
    EXPECT_EQ(window.current_settings().hotkeys.mute_toggle, "Ctrl+Shift+M");
}

TEST(KeyCaptureEdit, TheGeminiWindowHandsOnItsCombinationsToo)
{
    GeminiWindow window(GeminiSettings::from_dict(Json::object()), {}, {});
    QSignalSpy changed(&window, &GeminiWindow::settings_changed);
    KeyCaptureEdit* talk = child<KeyCaptureEdit>(window, "talkKeyEdit");
    ASSERT_NE(talk, nullptr);
    QTest::mouseClick(talk, Qt::LeftButton);
    QTest::keyClick(talk, Qt::Key_F10);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.last().at(0).value<GeminiSettings>().hotkeys.push_to_talk, "F10");
}

} // namespace
} // namespace brivane
