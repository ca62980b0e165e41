#include "capture/capture_target.h"

#include "common/text.h"

#include <algorithm>

namespace brivane {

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
    return truncate_code_points(trim_white_space(title), MAX_WINDOW_TITLE_TEXT);
}

const CaptureWindowInfo* find_capture_window(
    const std::vector<CaptureWindowInfo>& windows, const CaptureWindowRef& wanted)
{
    const std::string program = ascii_lower(wanted.program);
    const auto same_program = [&](const CaptureWindowInfo& window) { return ascii_lower(window.program) == program; };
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
