// The capture card's notice about what screen capture can do on this desktop (a Wayland session),
// on both provider windows.

#include "app/display_environment.h"
#include "ui/gemini_window.h"
#include "ui/main_window.h"

#include <QLabel>

#include <algorithm>

#include <gtest/gtest.h>

namespace brivane {
namespace {

void expect_notice_shown_and_hidden(ProviderWindow& window)
{
    EXPECT_EQ(window.capture_notice_text(), QString());
    const QString notice = QString::fromUtf8(WAYLAND_CAPTURE_NOTICE);
    window.set_capture_notice(notice);
    EXPECT_EQ(window.capture_notice_text(), notice);
    // It sits in the capture card, beside the switch that turns looking at the screen on.
    const auto labels = window.findChildren<QLabel*>();
    const auto shown
        = std::find_if(labels.begin(), labels.end(), [&](QLabel* label) { return label->text() == notice; });
    ASSERT_NE(shown, labels.end());
    EXPECT_NE((*shown)->parentWidget()->findChild<QWidget*>(QStringLiteral("screen_check")), nullptr);
    window.set_capture_notice(QString());
    EXPECT_EQ(window.capture_notice_text(), QString());
}

TEST(CaptureNotice, BothWindowsShowItInTheirCaptureCard)
{
    MainWindow gpt_window(AppSettings(), {}, {});
    expect_notice_shown_and_hidden(gpt_window);
    GeminiWindow gemini_window(GeminiSettings::from_dict(Json::object()), {}, {});
    expect_notice_shown_and_hidden(gemini_window);
}

} // namespace
} // namespace brivane
