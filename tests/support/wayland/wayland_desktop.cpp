#include "support/wayland/wayland_desktop.h"

#include "support/wait_until.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <cctype>

namespace brivane::test {

namespace {

constexpr int TOOL_TIMEOUT_MS = 10000;
// A change of background goes through a new swaybg client and a few frames of the compositor.
constexpr double PAINT_SECONDS = 20.0;

QString variable(const char* name)
{
    return qEnvironmentVariable(name);
}

// The next whitespace-separated number of a PPM header from `position` on; -1 when there is none.
int header_number(const QByteArray& data, qsizetype& position)
{
    while (position < data.size() && std::isspace(static_cast<unsigned char>(data[position])) != 0) {
        ++position;
    }
    int value = -1;
    while (position < data.size() && std::isdigit(static_cast<unsigned char>(data[position])) != 0) {
        value = (value < 0 ? 0 : value * 10) + (data[position] - '0');
        ++position;
    }
    return value;
}

QString hex_colour(std::uint32_t rgb)
{
    return QStringLiteral("#%1").arg(rgb & 0xffffffU, 6, 16, QLatin1Char('0'));
}

} // namespace

WaylandDesktop::WaylandDesktop()
{
    m_reason = variable("BRIVANE_WAYLAND_UNAVAILABLE");
    if (!m_reason.isEmpty()) {
        m_failed = !variable("BRIVANE_WAYLAND_FAILED").isEmpty();
        return;
    }
    m_display = variable("BRIVANE_WAYLAND_DISPLAY");
    if (m_display.isEmpty()) {
        m_reason = QStringLiteral("the test environment is not running (scripts/run-tests.sh starts it)");
        return;
    }
    m_runtime_dir = variable("BRIVANE_WAYLAND_RUNTIME_DIR");
    m_bus_address = variable("BRIVANE_WAYLAND_DBUS");
    m_sway_socket = variable("BRIVANE_WAYLAND_SWAYSOCK");
    m_output = variable("BRIVANE_WAYLAND_OUTPUT");
    const QStringList size = variable("BRIVANE_WAYLAND_OUTPUT_SIZE").split(QLatin1Char('x'));
    if (size.size() == 2) {
        m_width = size[0].toInt();
        m_height = size[1].toInt();
    }
    if (m_runtime_dir.isEmpty() || m_bus_address.isEmpty() || m_sway_socket.isEmpty() || m_output.isEmpty()
        || m_width <= 0 || m_height <= 0) {
        m_reason = QStringLiteral("the test environment exported BRIVANE_WAYLAND_DISPLAY without the rest of "
                                  "BRIVANE_WAYLAND_*");
        m_failed = true;
    }
}

QProcessEnvironment WaylandDesktop::environment(QProcessEnvironment base) const
{
    base.insert(QStringLiteral("WAYLAND_DISPLAY"), m_display);
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime_dir);
    base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus_address);
    base.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    base.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("sway"));
    base.insert(QStringLiteral("SWAYSOCK"), m_sway_socket);
    return base;
}

std::vector<std::unique_ptr<ScopedEnvironment>> WaylandDesktop::enter() const
{
    std::vector<std::unique_ptr<ScopedEnvironment>> guards;
    const QProcessEnvironment session = environment(QProcessEnvironment());
    for (const QString& name : session.keys()) {
        guards.push_back(std::make_unique<ScopedEnvironment>(
            name.toLocal8Bit().constData(), session.value(name).toLocal8Bit().constData()));
    }
    return guards;
}

QString WaylandDesktop::paint(std::uint32_t rgb) const
{
    if (!available()) {
        return m_reason;
    }
    // swaymsg hands the colour to swaybg, which fills the output with it.
    QProcess swaymsg;
    swaymsg.setProcessEnvironment(environment());
    swaymsg.start(QStringLiteral("swaymsg"),
        { QStringLiteral("-s"), m_sway_socket, QStringLiteral("output"), m_output, QStringLiteral("bg"),
            hex_colour(rgb), QStringLiteral("solid_color") });
    if (!swaymsg.waitForFinished(TOOL_TIMEOUT_MS) || swaymsg.exitStatus() != QProcess::NormalExit
        || swaymsg.exitCode() != 0) {
        return QStringLiteral("swaymsg could not set the background: %1%2")
            .arg(swaymsg.errorString(), QString::fromLocal8Bit(swaymsg.readAll()));
    }

    // The corners and the middle: swaybg covers all of the output or none of it.
    const std::vector<std::pair<int, int>> points = { { 0, 0 }, { m_width - 1, 0 }, { m_width / 2, m_height / 2 },
        { 0, m_height - 1 }, { m_width - 1, m_height - 1 } };
    std::optional<std::vector<std::uint32_t>> seen;
    const bool shown = wait_until(
        [&] {
            seen = pixels(points);
            return seen && std::all_of(seen->begin(), seen->end(), [rgb](std::uint32_t pixel) { return pixel == rgb; });
        },
        PAINT_SECONDS);
    if (shown) {
        return {};
    }
    QString shown_colours;
    for (const std::uint32_t pixel : seen.value_or(std::vector<std::uint32_t> {})) {
        shown_colours += QLatin1Char(' ') + hex_colour(pixel);
    }
    return QStringLiteral("the output did not turn %1 (it shows%2)")
        .arg(hex_colour(rgb), shown_colours.isEmpty() ? QStringLiteral(" nothing grim could read") : shown_colours);
}

std::optional<std::vector<std::uint32_t>> WaylandDesktop::pixels(const std::vector<std::pair<int, int>>& points) const
{
    if (!available()) {
        return std::nullopt;
    }
    QProcess grim;
    grim.setProcessEnvironment(environment());
    grim.start(QStringLiteral("grim"),
        { QStringLiteral("-o"), m_output, QStringLiteral("-t"), QStringLiteral("ppm"), QStringLiteral("-") });
    if (!grim.waitForFinished(TOOL_TIMEOUT_MS) || grim.exitStatus() != QProcess::NormalExit || grim.exitCode() != 0) {
        return std::nullopt;
    }
    // A binary PPM: "P6", width, height, the largest value (255), one whitespace, RGB triplets.
    const QByteArray image = grim.readAllStandardOutput();
    if (!image.startsWith("P6")) {
        return std::nullopt;
    }
    qsizetype position = 2;
    const int width = header_number(image, position);
    const int height = header_number(image, position);
    const int max_value = header_number(image, position);
    ++position;
    if (width <= 0 || height <= 0 || max_value != 255 || image.size() - position < qsizetype { width } * height * 3) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> result;
    for (const auto& [x, y] : points) {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return std::nullopt;
        }
        const auto* pixel
            = reinterpret_cast<const unsigned char*>(image.constData() + position + (qsizetype { y } * width + x) * 3);
        result.push_back((std::uint32_t { pixel[0] } << 16) | (std::uint32_t { pixel[1] } << 8) | pixel[2]);
    }
    return result;
}

} // namespace brivane::test
