#pragma once
// What the whole-program tests share: the built program as a child process with a private
// application folder (or a Windows build of it under Wine, from a folder of its own), its
// top-level window on the X display (found by title and process id, closed through the window
// manager protocol, grabbed as an image). The "game" painter, the output recorder and
// wait_until come from tests/support. CTest's resource locks keep parallel test processes from
// hearing or painting over each other.

#include "common/converters.h"
#include "support/devices/pulse_recorder.h"
#include "support/devices/screen_painter.h"
#include "support/wait_until.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivane::e2e {

using test::wait_until;

// Empty when the display and audio server of scripts/test-env.sh are there; else why not.
[[nodiscard]] std::string missing_test_environment();

// The position of a test device in PortAudio's list, as the settings files name devices.
[[nodiscard]] std::string device_id_named(const std::string& name, const std::string& kind);

// An X server of the test's own (Xvfb, 1280x720x24), for a test whose window must not appear on
// the shared test display: such a test needs no lock on that display and runs beside the tests
// that paint and grab it. The server ends with the object.
class PrivateXServer {
public:
    PrivateXServer();
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // Empty when the server runs; else why not.
    [[nodiscard]] const std::string& error() const { return m_error; }
    // Its display name (":N"), for DISPLAY.
    [[nodiscard]] const std::string& name() const { return m_name; }

private:
    QProcess m_process;
    std::string m_name;
    std::string m_error;
};

// A connection to the X display for finding, closing and painting windows.
class Display {
public:
    // The display of DISPLAY.
    Display();
    // The display `name` (":N").
    explicit Display(const std::string& name);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    [[nodiscard]] bool is_open() const;
    // A viewable top-level window with this title that belongs to process `pid`.
    [[nodiscard]] std::optional<xcb_window_t> find_window(const std::string& title, std::int64_t pid);
    // Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
    bool request_close(xcb_window_t window);
    // What the window shows (it must not be covered); a null image when it cannot be read.
    [[nodiscard]] QImage grab(xcb_window_t window);

private:
    xcb_atom_t atom(const char* name);
    std::string text_property(xcb_window_t window, xcb_atom_t property);
    void sync();

    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

// A Windows build of the program: the folder that holds ai-brivane.exe and its libraries, and the
// Wine loader that runs it. Wine's own settings (WINEPREFIX, ...) come from the environment; the
// prefix must trust the test CA in its Root store, as a Windows program verifies servers there.
struct WineProgram {
    std::filesystem::path folder;
    std::string wine;
};

// The built program, run with a private application folder, the test CA and the given keys.
class ProgramRun {
public:
    ProgramRun();
    // The Windows program under Wine, from a copy of its folder made for this run: that copy is
    // the application folder, as an unpacked program's folder is on Windows.
    explicit ProgramRun(const WineProgram& program);
    // The Windows program started again from a folder an earlier run copied (a second start of
    // the same unpacked program).
    ProgramRun(const WineProgram& program, const std::filesystem::path& installed_folder);
    ~ProgramRun();

    // Empty when the run is ready to start; else why not (the program folder could not be copied).
    [[nodiscard]] const std::string& setup_error() const { return m_setup_error; }
    // The application folder.
    [[nodiscard]] std::filesystem::path home() const;
    void set_environment(const QString& name, const QString& value);
    void remove_environment(const QString& name);
    // Points the program at a fake service with an API key. The Linux build is given the test CA
    // as an extra CA; a Windows build finds it in the Wine prefix's Root store.
    void use_gpt_service(const std::string& base_url, const QString& api_key);
    void use_gemini_service(const std::string& base_url, const QString& api_key);
    // Writes a settings file under the application folder (e.g. "config.json").
    void write_file(const std::filesystem::path& relative, const std::string& text);
    [[nodiscard]] std::string read_file(const std::filesystem::path& relative) const;

    bool start(const QStringList& arguments);
    [[nodiscard]] std::int64_t pid() const;
    [[nodiscard]] bool running() const;
    // Waits for the shell window to be shown; returns it.
    [[nodiscard]] std::optional<xcb_window_t> wait_for_window(Display& display, double seconds);
    // Closes the shell through the window manager protocol and waits for the process to end.
    // Returns the exit code, or -1 when it did not end normally in time.
    int close_and_wait(Display& display, double seconds);
    // Waits for the process to end by itself; exit code or -1.
    int wait_for_exit(double seconds);
    [[nodiscard]] std::string standard_output() const;
    [[nodiscard]] std::string standard_error() const;
    // The log file's lines, without their line breaks.
    [[nodiscard]] std::vector<std::string> log_lines() const;
    // Waits for a log line containing `text`. A line follows the event it reports, sometimes from
    // another thread, so a running program's log is waited on, never read once.
    [[nodiscard]] bool wait_for_log_line(const std::string& text, double seconds) const;

private:
    void run_under_wine(const WineProgram& program, const std::filesystem::path& folder);
    void use_test_ca();

    QTemporaryDir m_home;
    std::filesystem::path m_folder; // the application folder
    QStringList m_leading_arguments; // before the program's own (the exe, for Wine)
    bool m_under_wine = false;
    std::string m_setup_error;
    QProcessEnvironment m_environment;
    QTemporaryDir m_output; // the program's standard output and error
    QProcess m_process;
};

// The messages of `messages` whose "type" is `type`.
[[nodiscard]] std::vector<Json> of_type(const std::vector<Json>& messages, const std::string& type);

// The RMS of PCM16 samples.
[[nodiscard]] double rms_of_pcm(std::string_view pcm);
// The RMS of the PCM16 samples in a base64 text (an "input_audio_buffer.append" message's audio).
[[nodiscard]] double rms_of_base64_pcm(const Json& base64);

// The picture of a GPT "conversation.item.create" that carries a JPEG image; null when it has none.
[[nodiscard]] QImage image_of_item(const Json& item);
// True when `pixel` is `rgb` (0xRRGGBB) within 12 steps per channel: JPEG keeps a flat colour so.
[[nodiscard]] bool near_colour(QRgb pixel, std::uint32_t rgb);

// True when some line of `lines` contains `text`.
[[nodiscard]] bool contains_line(const std::vector<std::string>& lines, const std::string& text);

} // namespace brivane::e2e
