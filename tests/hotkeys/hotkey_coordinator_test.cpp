// The hotkeys acting on the pages' microphone gates and looks, pressed with xdotool on the test
// X display while nothing of this program has the focus.
#include "app/hotkey_coordinator.h"

#include "support/devices/test_keyboard.h"
#include "support/scoped_environment.h"
#include "support/tls_test_certificates.h"
#include "support/wait_until.h"
#include "x_connection_proxy.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace brivane {
namespace {

using test::xdotool;

class HotkeyCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (run inside scripts/test-env.sh)";
        }
        test::ensure_core_application();
        m_coordinator = std::make_unique<HotkeyCoordinator>(
            make_global_hotkeys(), [this] { return m_acting; }, m_dir.path().toStdString());
        m_coordinator->add_page(QStringLiteral("gpt"), m_gpt_gate);
        m_coordinator->add_page(QStringLiteral("gemini"), m_gemini_gate);
        QObject::connect(m_coordinator.get(), &HotkeyCoordinator::look_now_requested,
            [this](const QString& page) { m_looks.push_back(page); });
        QObject::connect(m_coordinator.get(), &HotkeyCoordinator::push_to_talk_notice_changed,
            [this](const QString& page, const QString& notice) { m_notices[page] = notice; });
        QObject::connect(m_coordinator.get(), &HotkeyCoordinator::log_emitted,
            [this](const QString& page, const QString& line, const QString&) {
                m_lines.push_back(page + QLatin1Char(' ') + line);
            });
    }

    // Waits, running the queued hotkey reports, until `predicate` holds.
    template <typename Predicate> bool eventually(Predicate predicate)
    {
        return test::wait_until(
            [&] {
                QCoreApplication::processEvents();
                return predicate();
            },
            20.0);
    }

    int lines_containing(const QString& text) const
    {
        return static_cast<int>(
            std::count_if(m_lines.begin(), m_lines.end(), [&](const QString& line) { return line.contains(text); }));
    }

    QTemporaryDir m_dir;
    MicrophoneGate m_gpt_gate;
    MicrophoneGate m_gemini_gate;
    QString m_acting = QStringLiteral("gpt");
    std::unique_ptr<HotkeyCoordinator> m_coordinator;
    std::vector<QString> m_looks;
    std::vector<QString> m_lines;
    std::map<QString, QString> m_notices;
};

TEST_F(HotkeyCoordinatorTest, MuteAndLookActOnThePageThatHasThePlayer)
{
    // Both pages use the same combinations; the press goes to the acting page only.
    m_coordinator->set_bindings(QStringLiteral("gpt"), { "Ctrl+Shift+F9", "", "ctrl+shift+f11" });
    m_coordinator->set_bindings(QStringLiteral("gemini"), { "Ctrl+Shift+F9", "", "Ctrl+Shift+F11" });
    ASSERT_TRUE(m_gpt_gate.open());

    xdotool("key ctrl+shift+F9");
    ASSERT_TRUE(eventually([&] { return m_gpt_gate.muted(); }));
    EXPECT_FALSE(m_gemini_gate.muted());
    EXPECT_EQ(lines_containing(QStringLiteral("gpt ")), 1);
    EXPECT_EQ(lines_containing(QStringLiteral("マイクをミュートしました")), 1);

    xdotool("key ctrl+shift+F11");
    ASSERT_TRUE(eventually([&] { return m_looks.size() == 1; }));
    EXPECT_EQ(m_looks.front(), QStringLiteral("gpt"));

    m_acting = QStringLiteral("gemini");
    xdotool("key ctrl+shift+F11 ctrl+shift+F9");
    ASSERT_TRUE(eventually([&] { return m_gemini_gate.muted(); }));
    EXPECT_TRUE(m_gpt_gate.muted());
    ASSERT_EQ(m_looks.size(), 2u);
    EXPECT_EQ(m_looks.back(), QStringLiteral("gemini"));

    // Pressed again, the mute is lifted.
    xdotool("key ctrl+shift+F9");
    ASSERT_TRUE(eventually([&] { return !m_gemini_gate.muted(); }));
    EXPECT_EQ(
        lines_containing(QStringLiteral("gemini マイクのミュートを解除しました")), 0); // line starts with the time
    EXPECT_EQ(lines_containing(QStringLiteral("マイクのミュートを解除しました")), 1);

    // Cleared, the combination is no hotkey any more.
    m_coordinator->set_bindings(QStringLiteral("gpt"), {});
    m_coordinator->set_bindings(QStringLiteral("gemini"), { "", "", "Ctrl+Shift+F11" });
    xdotool("key ctrl+shift+F9 ctrl+shift+F11");
    ASSERT_TRUE(eventually([&] { return m_looks.size() == 3; }));
    EXPECT_FALSE(m_gemini_gate.muted());
}

TEST_F(HotkeyCoordinatorTest, PushToTalkOpensTheMicrophoneOnlyWhileTheKeyIsHeld)
{
    m_coordinator->set_bindings(QStringLiteral("gpt"), { "", "Ctrl+Shift+F10", "" });
    EXPECT_FALSE(m_gpt_gate.open());
    EXPECT_TRUE(m_gemini_gate.open()); // the other page has no push-to-talk

    xdotool("keydown ctrl+shift+F10");
    EXPECT_TRUE(eventually([&] { return m_gpt_gate.open(); }));
    xdotool("keyup ctrl+shift+F10");
    EXPECT_TRUE(eventually([&] { return !m_gpt_gate.open(); }));

    // Off again: the microphone is open.
    m_coordinator->set_bindings(QStringLiteral("gpt"), {});
    EXPECT_TRUE(m_gpt_gate.open());
}

TEST_F(HotkeyCoordinatorTest, APushToTalkKeyTakenByAnotherProgramKeepsTheMicrophoneClosedAndSaysWhy)
{
    {
        const test::ForeignKeyGrab other(test::ForeignKeyGrab::F12);
        ASSERT_TRUE(other.held());

        m_coordinator->set_bindings(QStringLiteral("gemini"), { "", "Ctrl+F12", "" });
        m_coordinator->set_bindings(QStringLiteral("gemini"), { "F8", "Ctrl+F12", "" }); // tried again, not reported again
        EXPECT_EQ(lines_containing(QStringLiteral("ホットキー「Ctrl+F12」を使えません")), 1);
        EXPECT_EQ(lines_containing(QStringLiteral("マイクを閉じています")), 1);
        EXPECT_EQ(lines_containing(QStringLiteral("gemini ")), 2);
        // Push-to-talk is set but cannot be heard: silence, not a microphone open to everything.
        EXPECT_FALSE(m_gemini_gate.open());
        EXPECT_TRUE(m_gpt_gate.open());
        EXPECT_TRUE(m_notices[QStringLiteral("gemini")].contains(QStringLiteral("マイクを閉じています")));
        EXPECT_TRUE(m_notices[QStringLiteral("gemini")].contains(QStringLiteral("already used by another program")));
        EXPECT_TRUE(m_notices[QStringLiteral("gpt")].isEmpty());
    }
    // Once the other program lets go and the key is set again, it works and the notice goes.
    m_coordinator->set_bindings(QStringLiteral("gemini"), { "F8", "", "" });
    m_coordinator->set_bindings(QStringLiteral("gemini"), { "F8", "Ctrl+F12", "" });
    EXPECT_TRUE(m_notices[QStringLiteral("gemini")].isEmpty());
    m_acting = QStringLiteral("gemini");
    xdotool("keydown ctrl+F12");
    EXPECT_TRUE(eventually([&] { return m_gemini_gate.open(); }));
    xdotool("keyup ctrl+F12");
    EXPECT_TRUE(eventually([&] { return !m_gemini_gate.open(); }));
}

TEST_F(HotkeyCoordinatorTest, WhenTheDisplayGoesAwayWhileTheKeyIsHeldTheMicrophoneClosesAndSaysWhy)
{
    test::XConnectionProxy proxy;
    ASSERT_TRUE(proxy.is_open());
    {
        // The hotkeys connect to the display when the first combination is set.
        const test::ScopedEnvironment through_proxy("DISPLAY", proxy.display().c_str());
        m_coordinator->set_bindings(QStringLiteral("gpt"), { "", "Ctrl+Shift+F10", "" });
    }
    xdotool("keydown ctrl+shift+F10");
    struct KeyUp {
        ~KeyUp() { xdotool("keyup ctrl+shift+F10"); }
    } key_up;
    ASSERT_TRUE(eventually([&] { return m_gpt_gate.open(); }));

    proxy.cut();
    EXPECT_TRUE(eventually([&] { return !m_gpt_gate.open(); }));
    EXPECT_TRUE(eventually([&] { return lines_containing(QStringLiteral("ホットキーが止まりました")) == 2; }));
    EXPECT_TRUE(m_notices[QStringLiteral("gpt")].contains(QStringLiteral("マイクを閉じています")));
    EXPECT_TRUE(m_gemini_gate.open()); // no push-to-talk there
}

TEST(MicrophoneGate, AClosedGateSendsSilenceOfTheSameLengthAndAZeroLevel)
{
    MicrophoneGate gate;
    std::string block(1920, '\x40');
    gate.apply(block);
    EXPECT_EQ(block, std::string(1920, '\x40'));
    EXPECT_EQ(gate.level(0.5), 0.5);
    EXPECT_TRUE(gate.toggle_muted());
    gate.apply(block);
    EXPECT_EQ(block, std::string(1920, '\0'));
    EXPECT_EQ(gate.level(0.5), 0.0);
    EXPECT_FALSE(gate.toggle_muted());
}

} // namespace
} // namespace brivane
