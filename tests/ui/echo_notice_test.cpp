// The echo switch of both provider windows in a build without an echo canceller: shown off and
// disabled, a notice beside it, and the player's stored choice read back unchanged for a build
// that has one.

#include "ui/gemini_window.h"
#include "ui/main_window.h"
#include "window_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>

namespace brivane {
namespace {

using test::child;

const QString NOTICE = QStringLiteral("この版にはエコー除去がありません。ヘッドセットを使ってください。");

// Checks one window loaded with `stored` as its echo choice.
template <typename Window> void expect_switch_without_canceller(Window& window, bool stored)
{
    SCOPED_TRACE(stored ? "stored on" : "stored off");
    auto* check = child<QCheckBox>(window, "echo_check");
    ASSERT_NE(check, nullptr);
    // As this build has it.
    const bool built = BUILT_ECHO_CANCELLER == EchoCancellerAvailability::available;
    EXPECT_EQ(check->isEnabled(), built);
    EXPECT_EQ(check->isChecked(), built && stored);
    EXPECT_EQ(window.echo_notice_text().isEmpty(), built);

    QSignalSpy toggled(&window, &ProviderWindow::echo_cancellation_toggled);
    window.set_echo_canceller_availability(EchoCancellerAvailability::missing);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(check->isChecked());
    EXPECT_EQ(window.echo_notice_text(), NOTICE);
    // The notice sits in the audio card, beside the switch it explains.
    const auto labels = window.template findChildren<QLabel*>();
    const auto shown
        = std::find_if(labels.begin(), labels.end(), [](QLabel* label) { return label->text() == NOTICE; });
    ASSERT_NE(shown, labels.end());
    EXPECT_EQ((*shown)->parentWidget(), check->parentWidget());
    // Nothing was switched: the controller hears of no change and the settings keep the choice.
    EXPECT_EQ(toggled.size(), 0);
    EXPECT_EQ(window.collect_settings().audio.echo_cancellation, stored);

    window.set_echo_canceller_availability(EchoCancellerAvailability::available);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(check->isChecked(), stored);
    EXPECT_EQ(window.echo_notice_text(), QString());
    EXPECT_EQ(toggled.size(), 0);
}

TEST(EchoNotice, BothWindowsDisableTheSwitchAndKeepTheStoredChoice)
{
    for (const bool stored : { true, false }) {
        AppSettings gpt_settings;
        gpt_settings.audio.echo_cancellation = stored;
        MainWindow gpt_window(gpt_settings, {}, {});
        expect_switch_without_canceller(gpt_window, stored);

        GeminiSettings gemini_settings = GeminiSettings::from_dict(Json::object());
        gemini_settings.audio.echo_cancellation = stored;
        GeminiWindow gemini_window(gemini_settings, {}, {});
        expect_switch_without_canceller(gemini_window, stored);
    }
}

} // namespace
} // namespace brivane
