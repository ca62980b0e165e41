#include "capture/desktop_session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace brivane {

namespace {

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view environment_value(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

} // namespace

bool is_wayland_desktop(std::string_view wayland_display, std::string_view session_type)
{
#if defined(__linux__) || defined(__FreeBSD__)
    return !trimmed(wayland_display).empty() || equals_ignoring_case(trimmed(session_type), "wayland");
#else
    (void)wayland_display;
    (void)session_type;
    return false;
#endif
}

bool current_desktop_is_wayland()
{
    return is_wayland_desktop(environment_value("WAYLAND_DISPLAY"), environment_value("XDG_SESSION_TYPE"));
}

} // namespace brivane
