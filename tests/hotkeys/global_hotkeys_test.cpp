// Global hotkeys on the test X display, pressed with xdotool (XTEST), as a game player would
// press them while another window has the focus.
#include "hotkeys/global_hotkeys.h"

#include "support/devices/test_keyboard.h"
#include "support/scoped_environment.h"
#include "support/wait_until.h"
#include "x_connection_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using test::wait_until;

using test::xdotool;

class GlobalHotkeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (run inside scripts/test-env.sh)";
        }
        std::string error;
        ASSERT_TRUE(m_hotkeys->start({ [this](const std::string& id) { record("down " + id); },
                                         [this](const std::string& id) { record("up " + id); } },
            &error))
            << error;
    }

    void record(const std::string& what)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(what);
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    bool saw(const std::string& what)
    {
        return wait_until(
            [&] {
                const auto all = events();
                return std::find(all.begin(), all.end(), what) != all.end();
            },
            20.0);
    }
    void set(const std::string& id, const char* text)
    {
        std::string error;
        ASSERT_TRUE(m_hotkeys->set(id, *parse_hotkey(text), &error)) << error;
    }

    std::unique_ptr<GlobalHotkeys> m_hotkeys = make_global_hotkeys();
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

TEST_F(GlobalHotkeysTest, TheCombinationIsHeardAndOtherKeysAreNot)
{
    set("mute", "Ctrl+Shift+F9");
    set("look", "F11");
    // The bare key and other modifiers are not the hotkey; the second, registered key shows the
    // server has passed the first one already.
    xdotool("key F9 alt+F9");
    xdotool("key F11");
    ASSERT_TRUE(saw("up look"));
    xdotool("key ctrl+shift+F9");
    ASSERT_TRUE(saw("up mute"));
    EXPECT_EQ(events(), (std::vector<std::string> { "down look", "up look", "down mute", "up mute" }));

    // Num Lock on does not change a hotkey.
    xdotool("key Num_Lock ctrl+shift+F9 Num_Lock");
    EXPECT_TRUE(wait_until([&] { return events().size() == 6; }, 20.0));

    // Cleared, the key belongs to the focused program again.
    m_hotkeys->clear("mute");
    xdotool("key ctrl+shift+F9 F11");
    EXPECT_TRUE(wait_until([&] { return events().size() == 8; }, 20.0));
    EXPECT_EQ(events().back(), "up look");
}

TEST_F(GlobalHotkeysTest, AHeldKeyIsOnePressUntilItIsReleased)
{
    set("talk", "F10");
    xdotool("keydown F10");
    ASSERT_TRUE(saw("down talk"));
    // Held past the keyboard's repeat delay: still one press, no release.
    xdotool("sleep 0.8 key F11"); // an unregistered key in between changes nothing
    xdotool("keyup F10");
    ASSERT_TRUE(saw("up talk"));
    EXPECT_EQ(events(), (std::vector<std::string> { "down talk", "up talk" }));
}

TEST_F(GlobalHotkeysTest, AKeyHeldByAnotherProgramIsRefusedWithAReason)
{
    {
        // Another client grabs the combination first.
        const test::ForeignKeyGrab other(test::ForeignKeyGrab::F11);
        ASSERT_TRUE(other.held());

        std::string error;
        EXPECT_FALSE(m_hotkeys->set("look", *parse_hotkey("Ctrl+F11"), &error));
        EXPECT_NE(error.find("already used by another program"), std::string::npos) << error;
    }
    // Refused whole: the other variants it could take were given back, so once the other program
    // lets go the combination is ours.
    set("look", "Ctrl+F11");
}

// The display connection drops while push-to-talk's key is down: no release can come from the
// display any more, so the key is reported released, then the loss.
TEST(GlobalHotkeysLost, AKeyDownWhenTheDisplayConnectionDropsIsReportedReleased)
{
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display (run inside scripts/test-env.sh)";
    }
    test::XConnectionProxy proxy;
    ASSERT_TRUE(proxy.is_open());
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        events.push_back(what);
    };
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return events;
    };
    const std::unique_ptr<GlobalHotkeys> hotkeys = make_global_hotkeys();
    std::string error;
    {
        const test::ScopedEnvironment through_proxy("DISPLAY", proxy.display().c_str());
        ASSERT_TRUE(hotkeys->start({ [&](const std::string& id) { record("down " + id); },
                                       [&](const std::string& id) { record("up " + id); },
                                       [&](const std::string&) { record("lost"); } },
            &error))
            << error;
    }
    ASSERT_TRUE(hotkeys->set("talk", *parse_hotkey("F10"), &error)) << error;

    xdotool("keydown F10");
    struct KeyUp {
        ~KeyUp() { xdotool("keyup F10"); }
    } key_up;
    ASSERT_TRUE(wait_until([&] { return seen().size() == 1; }, 20.0));
    proxy.cut();
    ASSERT_TRUE(wait_until([&] { return seen().size() == 3; }, 20.0));
    EXPECT_EQ(seen(), (std::vector<std::string> { "down talk", "up talk", "lost" }));
    EXPECT_FALSE(hotkeys->set("look", *parse_hotkey("F11"), &error));
    hotkeys->stop();
}

} // namespace
} // namespace brivane
