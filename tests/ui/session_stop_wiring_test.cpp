// What the GPT window shows after ゲームをおわる, through the program's own wiring: the real
// controller with its real services (the test audio server's microphone and outputs, the X
// display) against the fake Realtime service. Run through scripts/test-env.sh; skipped without it.

#include "app/startup_wiring.h"
#include "gpt/app_controller.h"
#include "gpt/realtime_client.h"
#include "support/fake_realtime_server.h"
#include "support/tls_test_certificates.h"
#include "support/wait_with_events.h"
#include "ui/app_shell_window.h"
#include "ui/main_window.h"
#include "window_test_support.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace brivane {
namespace {

class SessionStopWiringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the X display and audio server of scripts/test-env.sh";
        }
        test::trust_test_ca();
        ASSERT_TRUE(m_server.start());
        ::setenv(RealtimeClient::URL_OVERRIDE_VARIABLE, m_server.base_url().c_str(), 1);
        ::setenv("OPENAI_API_KEY", "sk-test-wiring-key-0123456789", 1);
        m_store.emplace(m_root.path().toStdString());
        m_gemini_store.emplace(m_root.path().toStdString());
    }
    void TearDown() override
    {
        m_wiring.reset();
        m_server.stop();
        ::unsetenv(RealtimeClient::URL_OVERRIDE_VARIABLE);
        ::unsetenv("OPENAI_API_KEY");
    }

    QTemporaryDir m_root;
    test::FakeRealtimeServer m_server;
    std::optional<ConfigStore> m_store;
    std::optional<GeminiConfigStore> m_gemini_store;
    std::unique_ptr<StartupWiring> m_wiring;
};

TEST_F(SessionStopWiringTest, AfterStopTheWindowSaysFinishedWithAnEmptyMeterAndNoStopButton)
{
    AppSettings settings = m_store->load();
    settings.budget.enabled = false;
    m_store->save(settings);
    m_wiring = std::make_unique<StartupWiring>(
        *m_store, settings, *m_gemini_store, m_gemini_store->load(), StartupInventory {});
    MainWindow& window = m_wiring->gpt_window();
    auto* start = test::child<QPushButton>(window, "startButton");
    auto* stop = test::child<QPushButton>(window, "stopButton");
    ASSERT_TRUE(start && stop);

    for (int round = 0; round < 3; ++round) {
        start->click();
        // Live, with the test tone on the meter: the client, the microphone and the router all report.
        ASSERT_TRUE(test::wait_with_events([&] {
            return window.is_running() && window.input_meter_value() > 0 && m_wiring->gpt_controller().is_running()
                && stop->isEnabled();
        })) << "round "
            << round;
        ASSERT_TRUE(m_server.wait_for_received("session.update", static_cast<std::size_t>(round + 1), 10.0));

        stop->click();
        // The stop returns at once and lets go of the services on the session thread; its closing
        // report comes last, after whatever they reported on the way.
        EXPECT_FALSE(m_wiring->gpt_controller().is_running()) << "round " << round;
        ASSERT_TRUE(test::wait_with_events([&] {
            return !m_wiring->gpt_controller().is_stopping() && window.status_text() == QStringLiteral("終わりました");
        })) << "round "
            << round;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();

        EXPECT_EQ(window.status_text(), QStringLiteral("終わりました")) << "round " << round;
        EXPECT_EQ(window.input_meter_value(), 0) << "round " << round;
        EXPECT_FALSE(stop->isEnabled()) << "round " << round;
        EXPECT_TRUE(start->isEnabled()) << "round " << round;
        EXPECT_FALSE(window.is_running()) << "round " << round;
    }
}

} // namespace
} // namespace brivane
