/*
 * Helpers for the whole-program tests. ProgramRun launches the built program, or its Windows build
 * through Wine, as a child process with a temporary application folder and a pruned copy of the
 * test's environment, and sends its standard output and error to files that can be read at any
 * time. Display talks to the X server over XCB: it finds the program's top-level window by title
 * and process id, closes it with WM_DELETE_WINDOW, and reads back its pixels. PrivateXServer
 * starts an Xvfb of the test's own. The environment and arguments must be set before start(),
 * which copies them into the process.
 */
#include "e2e_support.h"

#include "audio/device_manager.h"
#include "common/atomic_file.h"
#include "support/tls_test_certificates.h"

#include <QByteArray>
#include <QDir>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unistd.h>

namespace brivane::e2e {

namespace {

// An unset variable and one set to the empty string both count as missing.
bool is_set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace

std::string missing_test_environment()
{
    // Both the X display and the PulseAudio server must be reachable, or the caller skips the test
    // with the returned reason.
    if (!is_set("DISPLAY") || !is_set("PULSE_SERVER")) {
        return "needs the X display and audio server of scripts/test-env.sh (DISPLAY, PULSE_SERVER)";
    }
    return {};
}

// The first device matching both name and kind wins; an empty id means no device matched.
std::string device_id_named(const std::string& name, const std::string& kind)
{
    for (const AudioDevice& device : DeviceManager::list_devices()) {
        if (device.name == name && device.kind == kind) {
            return device.id;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Display

PrivateXServer::PrivateXServer()
{
    // Xvfb picks a free display itself and writes its number to standard output once it accepts
    // connections, so two of them started at the same moment never share one.
    m_process.setProgram(QStringLiteral("Xvfb"));
    // -displayfd 1 makes Xvfb write its display number to standard output. -noreset keeps it from
    // resetting when its last client disconnects.
    m_process.setArguments({ QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
        QStringLiteral("0"), QStringLiteral("1280x720x24"), QStringLiteral("-noreset"), QStringLiteral("-nolisten"),
        QStringLiteral("tcp") });
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Standard error is discarded, so only standard output carries the display number.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start();
    // On failure m_name stays empty and m_error says why; the caller checks error().
    if (!m_process.waitForStarted(10000)) {
        m_error = "Xvfb could not be started: " + m_process.errorString().toStdString();
        return;
    }
    QByteArray number;
    // Polls in 100 ms slices for up to 30 s until a full line has arrived or the server has
    // stopped. Output "99\n" is trimmed to "99" and becomes ":99".
    const bool announced = wait_until(
        [&] {
            m_process.waitForReadyRead(100);
            number += m_process.readAllStandardOutput();
            return number.contains('\n') || m_process.state() != QProcess::Running;
        },
        30.0);
    number = number.trimmed();
    // A server that announced a number but then exited still counts as a failure.
    if (!announced || number.isEmpty() || m_process.state() != QProcess::Running) {
        m_error = "Xvfb did not announce its display";
        return;
    }
    m_name = ":" + number.toStdString();
}

PrivateXServer::~PrivateXServer()
{
    // Asks the server to end, and kills it only if it has not finished within 10 s.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
}

Display::Display()
    : Display(std::string())
{
}

Display::Display(const std::string& name)
{
    // An empty name passes nullptr, so xcb uses DISPLAY. On a failed connection m_screen stays
    // null, which is what is_open() reports.
    m_connection = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
    if (xcb_connection_has_error(m_connection) == 0) {
        // Uses the first screen, whose root is the parent that find_window searches.
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    }
}

Display::~Display()
{
    if (m_connection != nullptr) {
        xcb_disconnect(m_connection);
    }
}

bool Display::is_open() const
{
    return m_screen != nullptr;
}

// With only_if_exists set to 0 the atom is created when it is missing. A failed request gives
// XCB_ATOM_NONE.
xcb_atom_t Display::atom(const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

// Reads at most 1024 four-byte units (4096 bytes). A missing property, or a failed request, gives
// an empty string.
std::string Display::text_property(xcb_window_t window, xcb_atom_t property)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::string text;
    if (reply != nullptr) {
        text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
    }
    return text;
}

// Only direct children of the root are searched. The loop stops at the first viewable window whose
// _NET_WM_NAME or WM_NAME equals the title and whose _NET_WM_PID equals pid.
std::optional<xcb_window_t> Display::find_window(const std::string& title, std::int64_t pid)
{
    if (!is_open()) {
        return std::nullopt;
    }
    const xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
    const xcb_atom_t net_wm_pid = atom("_NET_WM_PID");
    xcb_query_tree_reply_t* tree
        = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_screen->root), nullptr);
    if (tree == nullptr) {
        return std::nullopt;
    }
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        const xcb_window_t window = children[i];
        xcb_get_window_attributes_reply_t* attributes
            = xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable) {
            continue;
        }
        const std::string name = text_property(window, net_wm_name);
        if (name != title && text_property(window, XCB_ATOM_WM_NAME) != title) {
            continue;
        }
        // A window without a 4-byte _NET_WM_PID keeps window_pid at 0 and so never matches a real
        // process id.
        const std::string pid_bytes = text_property(window, net_wm_pid);
        std::uint32_t window_pid = 0;
        if (pid_bytes.size() == sizeof window_pid) {
            std::memcpy(&window_pid, pid_bytes.data(), sizeof window_pid);
        }
        if (static_cast<std::int64_t>(window_pid) == pid) {
            found = window;
        }
    }
    std::free(tree);
    return found;
}

bool Display::request_close(xcb_window_t window)
{
    if (!is_open()) {
        return false;
    }
    // An ICCCM client message: the type is WM_PROTOCOLS, the first word names WM_DELETE_WINDOW and
    // the second is the timestamp.
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // An empty event mask with propagate 0 delivers the event to the client that created the
    // window.
    xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // The round trip makes sure the X server has sent the event before the caller starts waiting
    // for the process to exit.
    sync();
    return true;
}

QImage Display::grab(xcb_window_t window)
{
    if (!is_open()) {
        return {};
    }
    xcb_get_geometry_reply_t* geometry
        = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    if (geometry == nullptr) {
        return {};
    }
    const std::uint16_t width = geometry->width;
    const std::uint16_t height = geometry->height;
    const std::uint8_t depth = geometry->depth;
    std::free(geometry);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0U), nullptr);
    if (reply == nullptr) {
        return {};
    }
    // 24- and 32-bit windows come as 32-bit pixels (blue, green, red, unused), which is what
    // QImage::Format_RGB32 holds on a little-endian machine.
    QImage image;
    const std::size_t bytes = static_cast<std::size_t>(xcb_get_image_data_length(reply));
    // Anything but exact tightly packed data is refused. A 200x100 window must give 200*100*4 =
    // 80,000 bytes; other depths or a padded row leave a null image.
    if ((depth == 24 || depth == 32) && bytes == std::size_t { width } * height * 4) {
        image = QImage(width, height, QImage::Format_RGB32);
        for (int row = 0; row < height; ++row) {
            std::memcpy(image.scanLine(row), xcb_get_image_data(reply) + std::size_t { width } * 4 * row,
                std::size_t { width } * 4);
        }
    }
    std::free(reply);
    return image;
}

void Display::sync()
{
    // GetInputFocus is a cheap request with a reply. Because its reply comes only after every
    // earlier request, waiting for it flushes and orders them.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

// ---------------------------------------------------------------------------------------------
// ProgramRun

ProgramRun::ProgramRun()
    : m_folder(m_home.path().toStdString())
    , m_environment(QProcessEnvironment::systemEnvironment())
{
    // The program uses the temporary folder as its home, and the host's real API keys never reach
    // it. QT_QPA_PLATFORM is removed so that tests only set it on purpose.
    m_environment.insert(QStringLiteral("AI_BRIVANE_HOME"), m_home.path());
    m_environment.remove(QStringLiteral("OPENAI_API_KEY"));
    m_environment.remove(QStringLiteral("GEMINI_API_KEY"));
    m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // One-time allocations of system libraries must not turn a sanitizer build's exit status
    // into a leak report.
    if (!m_environment.contains(QStringLiteral("LSAN_OPTIONS"))) {
        // A suppression list the caller already set is kept.
        m_environment.insert(QStringLiteral("LSAN_OPTIONS"),
            QStringLiteral("suppressions=" BRIVANE_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0"));
    }
    m_process.setProgram(QStringLiteral(AI_BRIVANE_EXECUTABLE));
    // To files, not pipes: nobody reads a pipe while the test waits, and a full one would block
    // the program.
    m_process.setStandardOutputFile(m_output.filePath(QStringLiteral("stdout.txt")));
    // The files stay in m_output after the process ends, so output can be read after exit.
    m_process.setStandardErrorFile(m_output.filePath(QStringLiteral("stderr.txt")));
}

ProgramRun::ProgramRun(const WineProgram& program)
    : ProgramRun()
{
    // The copy goes into an "AI Brivane" subfolder of the temporary home, which run_under_wine has
    // just made m_folder.
    run_under_wine(program, std::filesystem::path(m_home.path().toStdString()) / "AI Brivane");
    std::error_code ec;
    std::filesystem::copy(program.folder, m_folder, std::filesystem::copy_options::recursive, ec);
    // A failed copy is only recorded; the caller must check setup_error() before start().
    if (ec) {
        m_setup_error = "cannot copy " + program.folder.string() + " to " + m_folder.string() + ": " + ec.message();
    }
}

ProgramRun::ProgramRun(const WineProgram& program, const std::filesystem::path& installed_folder)
    : ProgramRun()
{
    // No copy is made here, so files an earlier run left in that folder are seen again.
    run_under_wine(program, installed_folder);
}

void ProgramRun::run_under_wine(const WineProgram& program, const std::filesystem::path& folder)
{
    m_folder = folder;
    m_under_wine = true;
    // The application folder is the executable's own.
    m_environment.remove(QStringLiteral("AI_BRIVANE_HOME"));
    m_process.setProgram(QString::fromStdString(program.wine));
    // Wine is the program, and the .exe path becomes its first argument, ahead of the test's own
    // arguments.
    m_leading_arguments = QStringList { QString::fromStdString((folder / "ai-brivane.exe").string()) };
}

ProgramRun::~ProgramRun()
{
    // Killed, not asked to end, so a hung program cannot stall the test's teardown.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

std::filesystem::path ProgramRun::home() const
{
    return m_folder;
}

void ProgramRun::set_environment(const QString& name, const QString& value)
{
    // Insert replaces any earlier value. An empty value still defines the variable, which the
    // command-line tests use to blank DISPLAY.
    m_environment.insert(name, value);
}

void ProgramRun::remove_environment(const QString& name)
{
    m_environment.remove(name);
}

void ProgramRun::use_test_ca()
{
    // Skipped under Wine, so the Windows build gets no extra CA file.
    if (!m_under_wine) {
        set_environment(QStringLiteral("AI_BRIVANE_CA_FILE"), QString::fromStdString(test::test_ca_file()));
    }
}

void ProgramRun::use_gpt_service(const std::string& base_url, const QString& api_key)
{
    set_environment(QStringLiteral("OPENAI_API_KEY"), api_key);
    set_environment(QStringLiteral("AI_BRIVANE_OPENAI_URL"), QString::fromStdString(base_url));
    use_test_ca();
}

void ProgramRun::use_gemini_service(const std::string& base_url, const QString& api_key)
{
    set_environment(QStringLiteral("GEMINI_API_KEY"), api_key);
    set_environment(QStringLiteral("AI_BRIVANE_GEMINI_URL"), QString::fromStdString(base_url));
    use_test_ca();
}

void ProgramRun::write_file(const std::filesystem::path& relative, const std::string& text)
{
    const std::filesystem::path path = home() / relative;
    std::filesystem::create_directories(path.parent_path());
    // Written through a ".tmp" sibling, so the program never sees a half-written file.
    write_file_atomically(path, path.string() + ".tmp", text);
}

std::string ProgramRun::read_file(const std::filesystem::path& relative) const
{
    std::string text;
    // The read status is dropped, so a missing file gives an empty string.
    static_cast<void>(read_whole_file(home() / relative, text));
    return text;
}

bool ProgramRun::start(const QStringList& arguments)
{
    // Environment and arguments are copied in at this point; later set_environment calls do not
    // reach a process that is already running.
    m_process.setProcessEnvironment(m_environment);
    m_process.setArguments(m_leading_arguments + arguments);
    m_process.start();
    return m_process.waitForStarted(10000);
}

std::int64_t ProgramRun::pid() const
{
    return m_process.processId();
}

bool ProgramRun::running() const
{
    return m_process.state() == QProcess::Running;
}

std::optional<xcb_window_t> ProgramRun::wait_for_window(Display& display, double seconds)
{
    std::optional<xcb_window_t> window;
    wait_until(
        [&] {
            // Each poll searches again, and stops early when the process has exited, so a crash
            // does not cost the whole timeout.
            window = display.find_window("AI Brivane", pid());
            return window.has_value() || !running();
        },
        seconds);
    return window;
}

int ProgramRun::close_and_wait(Display& display, double seconds)
{
    const auto window = display.find_window("AI Brivane", pid());
    // -1 means no window was found; no close was sent.
    if (!window || !display.request_close(*window)) {
        return -1;
    }
    return wait_for_exit(seconds);
}

int ProgramRun::wait_for_exit(double seconds)
{
    // Qt's waitForFinished also returns false when the process had already finished, so the state
    // decides. For example, seconds 30.0 becomes 30000 ms. A crash counts as -1, like a timeout.
    if (!m_process.waitForFinished(static_cast<int>(seconds * 1000)) && m_process.state() != QProcess::NotRunning) {
        return -1;
    }
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

std::string ProgramRun::standard_output() const
{
    std::string text;
    // The file is read again on each call, so a running program's output so far is returned.
    static_cast<void>(read_whole_file(m_output.filePath(QStringLiteral("stdout.txt")).toStdString(), text));
    return text;
}

std::string ProgramRun::standard_error() const
{
    std::string text;
    static_cast<void>(read_whole_file(m_output.filePath(QStringLiteral("stderr.txt")).toStdString(), text));
    return text;
}

std::vector<std::string> ProgramRun::log_lines() const
{
    std::vector<std::string> lines;
    // The log lives at logs/ai_brivane.log under the application folder; until it exists the list
    // is empty.
    std::istringstream text(read_file(std::filesystem::path("logs") / "ai_brivane.log"));
    for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back(); // the Windows build's line break
        }
        lines.push_back(line);
    }
    return lines;
}

bool ProgramRun::wait_for_log_line(const std::string& text, double seconds) const
{
    // Each poll reads the whole log again and matches substrings.
    return wait_until([&] { return contains_line(log_lines(), text); }, seconds);
}

std::vector<Json> of_type(const std::vector<Json>& messages, const std::string& type)
{
    std::vector<Json> found;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(found),
        [&](const Json& message) { return message.is_object() && message.value("type", "") == type; });
    return found;
}

bool contains_line(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

double rms_of_base64_pcm(const Json& base64)
{
    return rms_of_pcm(QByteArray::fromBase64(QByteArray::fromStdString(base64.get<std::string>())).toStdString());
}

double rms_of_pcm(std::string_view pcm)
{
    // A trailing odd byte is ignored, and samples are read in host byte order. Samples 1000 and
    // -1000 give sqrt((1e6+1e6)/2) = 1000. Empty input gives 0.
    const std::size_t samples = pcm.size() / 2;
    double sum = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t sample = 0;
        std::memcpy(&sample, pcm.data() + 2 * i, 2);
        sum += static_cast<double>(sample) * sample;
    }
    return samples == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(samples));
}

QImage image_of_item(const Json& item)
{
    const Json& url = item["item"]["content"][0]["image_url"];
    const std::string prefix = "data:image/jpeg;base64,";
    // Only an image_url string that starts with the JPEG data-URL prefix is decoded; anything else
    // gives a null image.
    if (!url.is_string() || url.get<std::string>().rfind(prefix, 0) != 0) {
        return {};
    }
    return QImage::fromData(
        QByteArray::fromBase64(QByteArray::fromStdString(url.get<std::string>().substr(prefix.size()))), "JPG");
}

bool near_colour(QRgb pixel, std::uint32_t rgb)
{
    // Each channel may differ by up to 12. Pixel (100,200,50) against 0x6EC832, that is
    // (110,200,50), differs by 10 in red only, so it is near.
    const auto near = [](int a, int b) { return std::abs(a - b) <= 12; };
    return near(qRed(pixel), static_cast<int>(rgb >> 16)) && near(qGreen(pixel), static_cast<int>((rgb >> 8) & 0xff))
        && near(qBlue(pixel), static_cast<int>(rgb & 0xff));
}

} // namespace brivane::e2e
