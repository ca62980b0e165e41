#include "capture/capture_target.h"

#include <algorithm>
#include <cctype>

namespace brivane {

namespace {

// The capture sources are built without Qt (the Windows test build), so the few text rules they
// need are here rather than in common/text.

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

constexpr std::string_view IDEOGRAPHIC_SPACE = "\xe3\x80\x80";

// The white space window titles carry at their ends: ASCII blanks and the ideographic space.
bool starts_with_blank(std::string_view text, std::size_t& length)
{
    if (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        length = 1;
        return true;
    }
    if (text.starts_with(IDEOGRAPHIC_SPACE)) {
        length = IDEOGRAPHIC_SPACE.size();
        return true;
    }
    return false;
}

bool ends_with_blank(std::string_view text, std::size_t& length)
{
    if (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        length = 1;
        return true;
    }
    if (text.ends_with(IDEOGRAPHIC_SPACE)) {
        length = IDEOGRAPHIC_SPACE.size();
        return true;
    }
    return false;
}

} // namespace

std::string_view capture_target_kind_key(CaptureTargetKind kind)
{
    return CAPTURE_TARGET_KIND_KEYS.at(static_cast<std::size_t>(kind));
}

std::optional<CaptureTargetKind> capture_target_kind_from_key(std::string_view key)
{
    for (std::size_t i = 0; i < CAPTURE_TARGET_KIND_KEYS.size(); ++i) {
        if (CAPTURE_TARGET_KIND_KEYS[i] == key) {
            return static_cast<CaptureTargetKind>(i);
        }
    }
    return std::nullopt;
}

std::string CaptureWindowInfo::display_name() const
{
    return program.empty() ? title : title + "  ·  " + program;
}

std::string normalised_window_title(std::string_view title)
{
    std::size_t length = 0;
    while (starts_with_blank(title, length)) {
        title.remove_prefix(length);
    }
    while (ends_with_blank(title, length)) {
        title.remove_suffix(length);
    }
    // Cut after MAX_WINDOW_TITLE_TEXT code points: at the lead byte that would start one more.
    std::size_t code_points = 0;
    for (std::size_t i = 0; i < title.size(); ++i) {
        const bool lead = (static_cast<unsigned char>(title[i]) & 0xC0U) != 0x80U;
        if (lead && ++code_points > MAX_WINDOW_TITLE_TEXT) {
            return std::string(title.substr(0, i));
        }
    }
    return std::string(title);
}

const CaptureWindowInfo* find_capture_window(
    const std::vector<CaptureWindowInfo>& windows, const CaptureWindowRef& wanted)
{
    const std::string program = lower_ascii(wanted.program);
    const auto same_program = [&](const CaptureWindowInfo& window) { return lower_ascii(window.program) == program; };
    const auto best_of = [&](auto fits) -> const CaptureWindowInfo* {
        const CaptureWindowInfo* hidden = nullptr;
        for (const CaptureWindowInfo& window : windows) {
            if (fits(window)) {
                if (window.shown) {
                    return &window;
                }
                hidden = hidden != nullptr ? hidden : &window;
            }
        }
        return hidden;
    };
    if (wanted.title.empty() && program.empty()) {
        return nullptr;
    }
    if (const CaptureWindowInfo* exact
        = best_of([&](const CaptureWindowInfo& w) { return same_program(w) && w.title == wanted.title; })) {
        return exact;
    }
    if (program.empty()) {
        return nullptr; // a title alone is too weak a match once it changed
    }
    return best_of(same_program);
}

BgrFrameView crop_to_region(const BgrFrameView& frame, const CaptureRegion& region)
{
    const int left = std::max(region.x, 0);
    const int top = std::max(region.y, 0);
    const int right = std::min(region.x + region.width, frame.width);
    const int bottom = std::min(region.y + region.height, frame.height);
    if (!frame.is_valid() || right <= left || bottom <= top) {
        return {};
    }
    return BgrFrameView { frame.row(top) + static_cast<std::size_t>(left) * static_cast<std::size_t>(frame.bytes_per_pixel),
        right - left, bottom - top, frame.bytes_per_pixel, frame.row_stride_bytes };
}

} // namespace brivane
