// The Windows build of the whole program under Wine, on the test display and audio server, against
// the fake services over TLS (trusted through the test CA in the Wine prefix's Root store): its
// window as the Linux build lays it out, a GPT session handed to the running copy by a second start
// and ended by --stop, a Gemini session started from the command line and ended by closing the
// window, and the files it writes beside the exe. scripts/run-windows-program-tests.sh runs it,
// naming the program's folder in BRIVANE_WINDOWS_PROGRAM and the Wine loader in BRIVANE_WINE.

#include "e2e/e2e_support.h"

#include "support/fake_live_server.h"
#include "support/fake_realtime_server.h"
#include "support/tls_test_certificates.h"

#include <gtest/gtest.h>

#include <QColor>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace brivane::e2e {
namespace {

using test::FakeLiveServer;
using test::FakeRealtimeServer;

// Wine is slow to start a program, most of all the first time in a new prefix.
constexpr double START_SECONDS = 180.0;
constexpr double WAIT_SECONDS = 60.0;
const char* const GPT_KEY = "sk-wine-secret-0123456789abcdefXYZ";
const char* const GEMINI_KEY = "AIza-wine-secret-0123456789abcdefXYZ";

// The Linux build's window, rendered by the screenshot tool: the layout the Windows build must show.
const char* const LINUX_WINDOW = BRIVANE_SOURCE_DIR "/docs/screenshots/gpt_page.png";

std::string environment_text(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string loud_tone(double seconds)
{
    const auto samples = static_cast<std::size_t>(seconds * 24000);
    std::string pcm(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        const auto value = static_cast<std::int16_t>(12000 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 24000.0));
        std::memcpy(pcm.data() + 2 * i, &value, 2);
    }
    return pcm;
}

struct LineBreaks {
    std::size_t crlf = 0;
    std::size_t bare_lf = 0;
};

LineBreaks line_breaks(const std::string& bytes)
{
    LineBreaks found;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++(i > 0 && bytes[i - 1] == '\r' ? found.crlf : found.bare_lf);
        }
    }
    return found;
}

// How alike two pictures of the window are in layout: the share of CELL-pixel squares whose mean
// colours differ by at most TOLERANCE in every channel. The squares keep panels, cards, buttons and
// blocks of text and drop the fine print that fonts and live values change. The Linux window
// agrees with its screenshot in about 96 % of the squares (its start button is lit only in the live window), the
// Gemini page with the GPT page in 84 %, a blank window in 34 %, the page 40 pixels aside in 78 %.
double layout_agreement(const QImage& a, const QImage& b)
{
    constexpr int CELL = 20;
    constexpr int TOLERANCE = 10;
    if (a.isNull() || a.size() != b.size()) {
        return 0.0;
    }
    const QSize cells(a.width() / CELL, a.height() / CELL);
    const QImage small_a
        = a.convertToFormat(QImage::Format_RGB32).scaled(cells, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage small_b
        = b.convertToFormat(QImage::Format_RGB32).scaled(cells, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int agreeing = 0;
    for (int y = 0; y < cells.height(); ++y) {
        for (int x = 0; x < cells.width(); ++x) {
            const QRgb pa = small_a.pixel(x, y);
            const QRgb pb = small_b.pixel(x, y);
            const int difference = std::max(
                { std::abs(qRed(pa) - qRed(pb)), std::abs(qGreen(pa) - qGreen(pb)), std::abs(qBlue(pa) - qBlue(pb)) });
            agreeing += difference <= TOLERANCE ? 1 : 0;
        }
    }
    return static_cast<double>(agreeing) / (cells.width() * cells.height());
}

class WindowsProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string folder = environment_text("BRIVANE_WINDOWS_PROGRAM");
        if (folder.empty()) {
            GTEST_SKIP() << "needs BRIVANE_WINDOWS_PROGRAM: the folder of the Windows build "
                            "(scripts/run-windows-program-tests.sh)";
        }
        if (const std::string missing = missing_test_environment(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        m_program.folder = folder;
        m_program.wine = environment_text("BRIVANE_WINE");
        if (m_program.wine.empty()) {
            m_program.wine = "wine64";
        }
        ASSERT_TRUE(std::filesystem::exists(m_program.folder / "ai-brivane.exe"))
            << "no ai-brivane.exe in " << m_program.folder;
        test::ensure_core_application();
        ASSERT_TRUE(m_display.is_open());
    }

    // A second start of the program in `installed`'s folder; its exit status and error output.
    std::pair<int, std::string> start_again(const ProgramRun& installed, const QStringList& arguments)
    {
        ProgramRun again(m_program, installed.home());
        if (!again.start(arguments)) {
            return { -1, "could not start" };
        }
        const int status = again.wait_for_exit(START_SECONDS);
        return { status, again.standard_error() };
    }

    WineProgram m_program;
    Display m_display;
};

TEST_F(WindowsProgramTest, ShowsTheWindowTakesAGptSessionFromASecondStartAndStopsItOnRequest)
{
    FakeRealtimeServer server;
    ASSERT_TRUE(server.start());
    ProgramRun run(m_program);
    ASSERT_EQ(run.setup_error(), "");
    run.use_gpt_service(server.base_url(), QString());
    run.remove_environment(QStringLiteral("OPENAI_API_KEY")); // the key comes from the key file
    run.write_file(".env", std::string("OPENAI_API_KEY=") + GPT_KEY + "\n");
    const Json config {
        { "ai", { { "proactive_enabled", false } } },
        { "capture", { { "interval_seconds", 0.5 } } },
        { "budget", { { "enabled", true }, { "period", "session" }, { "limit_usd", 100.0 } } },
    };
    run.write_file("config.json", config.dump(2));
    test::PulseRecorder monitor("monitor_out.monitor");
    ASSERT_TRUE(monitor.start());

    ASSERT_TRUE(run.start({}));
    const std::optional<xcb_window_t> window = run.wait_for_window(m_display, START_SECONDS);
    ASSERT_TRUE(window) << "no window; standard error: " << run.standard_error();

    // The window as the Linux build lays it out, once it has painted.
    const QImage linux_window(QString::fromUtf8(LINUX_WINDOW));
    ASSERT_FALSE(linux_window.isNull()) << LINUX_WINDOW;
    QImage shown;
    double agreement = 0.0;
    EXPECT_TRUE(wait_until(
        [&] {
            shown = m_display.grab(*window);
            agreement = layout_agreement(shown, linux_window);
            return agreement >= 0.85;
        },
        WAIT_SECONDS))
        << "the window agrees with " << LINUX_WINDOW << " in " << agreement * 100 << " % of its squares";
    EXPECT_EQ(shown.size(), linux_window.size());
    if (const std::string folder = environment_text("BRIVANE_SCREENSHOT_DIR"); !folder.empty() && !shown.isNull()) {
        shown.save(QString::fromStdString(folder + "/windows_gpt_page.png"));
    }

    // A second start hands its request to the running copy and ends; the running copy starts.
    const auto [start_status, start_error] = start_again(run, { QStringLiteral("--start"), QStringLiteral("gpt") });
    EXPECT_EQ(start_status, 0) << start_error;
    ASSERT_TRUE(server.wait_for_received("session.update", 1, WAIT_SECONDS)) << run.standard_error();

    // The test microphone's tone through Wine's audio driver, in the session's blocks.
    ASSERT_TRUE(server.wait_for_received("input_audio_buffer.append", 25, WAIT_SECONDS))
        << "no microphone audio reached the service";
    const auto appends = of_type(server.received(), "input_audio_buffer.append");
    EXPECT_GT(rms_of_base64_pcm(appends.back()["audio"]), 100.0) << "the test microphone's tone is missing";
    // The first look at the screen.
    ASSERT_TRUE(server.wait_for_received("conversation.item.create", 1, WAIT_SECONDS));
    const Json image = of_type(server.received(), "conversation.item.create").front();
    EXPECT_EQ(image["item"]["content"][0]["type"], "input_image");
    EXPECT_EQ(image["item"]["content"][0]["image_url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);

    // The model's reply plays on the player's output.
    FakeRealtimeServer::SpokenTurn turn;
    turn.reply_pcm = loud_tone(3.0);
    ASSERT_TRUE(server.play_spoken_turn(turn));
    EXPECT_TRUE(wait_until([&] { return monitor.loudest_rms() > 3000.0; }, WAIT_SECONDS))
        << "monitor_out: " << monitor.loudest_rms();

    // --stop from another start ends the session, not the program.
    const auto [stop_status, stop_error] = start_again(run, { QStringLiteral("--stop") });
    EXPECT_EQ(stop_status, 0) << stop_error;
    EXPECT_TRUE(wait_until([&] { return server.open_connections() == 0; }, WAIT_SECONDS))
        << "the session still talks to the service";
    EXPECT_TRUE(run.wait_for_log_line("Session stopped", WAIT_SECONDS));
    EXPECT_TRUE(run.running());

    EXPECT_EQ(run.close_and_wait(m_display, WAIT_SECONDS), 0) << run.standard_error();

    // The files beside the exe: the settings saved at the start (JSON with bare line feeds, as on
    // Linux), the ledger, and the log, whose lines end in CR LF on Windows.
    const std::string saved = run.read_file("config.json");
    const Json settings = Json::parse(saved, nullptr, false);
    ASSERT_TRUE(settings.is_object()) << saved;
    EXPECT_TRUE(settings.contains("pricing") && settings.contains("hotkeys"))
        << "the program did not save its settings";
    EXPECT_EQ(settings["capture"].value("interval_seconds", 0.0), 0.5);
    EXPECT_EQ(line_breaks(saved).crlf, 0u);
    const Json ledger = Json::parse(run.read_file("budget_usage.json"), nullptr, false);
    ASSERT_TRUE(ledger.is_object()) << "budget_usage.json is missing or damaged";
    EXPECT_EQ(ledger.value("active_session_id", "?"), "");
    const std::string log = run.read_file(std::filesystem::path("logs") / "ai_brivane.log");
    EXPECT_GT(line_breaks(log).crlf, 0u);
    EXPECT_EQ(line_breaks(log).bare_lf, 0u);
    const auto lines = run.log_lines();
    for (const char* expected : { "Session starting", "Session ready", "Microphone started", "Screenshot sent" }) {
        EXPECT_TRUE(contains_line(lines, expected)) << expected;
    }
    for (const std::string& text : { saved, log, run.standard_error() }) {
        EXPECT_EQ(text.find(GPT_KEY), std::string::npos) << "the key leaked";
    }
}

TEST_F(WindowsProgramTest, RunsAGeminiSessionFromTheCommandLineUntilTheWindowCloses)
{
    FakeLiveServer server;
    ASSERT_TRUE(server.start());
    ProgramRun run(m_program);
    ASSERT_EQ(run.setup_error(), "");
    run.use_gemini_service(server.base_url(), QString());
    run.remove_environment(QStringLiteral("GEMINI_API_KEY"));
    run.write_file(std::filesystem::path("gemini") / ".gemini.env", std::string("GEMINI_API_KEY=") + GEMINI_KEY + "\n");
    const Json config {
        { "audio", { { "microphone_enabled", true } } },
        { "capture", { { "interval_seconds", 0.5 } } },
        { "budget", { { "enabled", true }, { "period", "session" }, { "limit_usd", 100.0 } } },
    };
    run.write_file(std::filesystem::path("gemini") / "gemini_config.json", config.dump(2));
    test::PulseRecorder monitor("monitor_out.monitor");
    ASSERT_TRUE(monitor.start());

    ASSERT_TRUE(run.start({ QStringLiteral("--start"), QStringLiteral("gemini") }));
    ASSERT_TRUE(run.wait_for_window(m_display, START_SECONDS)) << run.standard_error();
    ASSERT_TRUE(server.wait_for_setups(1, WAIT_SECONDS)) << run.standard_error();

    // The first look at the screen, and the microphone's blocks.
    EXPECT_TRUE(wait_until(
        [&] {
            const auto inputs = server.realtime_inputs();
            return std::any_of(inputs.begin(), inputs.end(), [](const auto& input) { return input.contains("video"); });
        },
        WAIT_SECONDS))
        << "no screen image reached the service";
    EXPECT_TRUE(server.wait_for_audio_chunks(10, WAIT_SECONDS)) << "no microphone audio reached the service";

    test::LiveReply reply;
    reply.audio_ms = 1500;
    ASSERT_TRUE(server.send_reply(reply));
    EXPECT_TRUE(wait_until([&] { return monitor.loudest_rms() > 1000.0; }, WAIT_SECONDS))
        << "monitor_out: " << monitor.loudest_rms();

    // Closing the window ends the session and the program.
    EXPECT_EQ(run.close_and_wait(m_display, WAIT_SECONDS), 0) << run.standard_error();
    EXPECT_TRUE(wait_until([&] { return server.open_connections() == 0; }, WAIT_SECONDS));
    const auto lines = run.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(contains_line(lines, "Gemini microphone started"));
    EXPECT_NE(lines.back().find("Gemini session stopped"), std::string::npos) << lines.back();

    const std::string saved = run.read_file(std::filesystem::path("gemini") / "gemini_config.json");
    const Json settings = Json::parse(saved, nullptr, false);
    ASSERT_TRUE(settings.is_object()) << saved;
    EXPECT_TRUE(settings.contains("pricing")) << "the program did not save its settings";
    EXPECT_EQ(line_breaks(saved).crlf, 0u);
    const Json ledger
        = Json::parse(run.read_file(std::filesystem::path("gemini") / "budget_usage.json"), nullptr, false);
    ASSERT_TRUE(ledger.is_object()) << "gemini/budget_usage.json is missing or damaged";
    EXPECT_GT(ledger.value("total_usd", 0.0), 0.0);
    const std::string log = run.read_file(std::filesystem::path("logs") / "ai_brivane.log");
    EXPECT_EQ(line_breaks(log).bare_lf, 0u);
    for (const std::string& text : { saved, log, run.standard_error() }) {
        EXPECT_EQ(text.find(GEMINI_KEY), std::string::npos) << "the key leaked";
    }
}

} // namespace
} // namespace brivane::e2e
