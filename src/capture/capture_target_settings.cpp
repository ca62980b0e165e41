#include "capture/capture_target_settings.h"

#include "common/settings_fields.h"

namespace brivane {

namespace {

constexpr std::string_view KIND_KEY = "target";

constexpr std::array<SettingsField<CaptureWindowRef>, 2> WINDOW_FIELDS { {
    text_field("window_program", &CaptureWindowRef::program, { .maximum = MAX_WINDOW_PROGRAM_TEXT }),
    text_field("window_title", &CaptureWindowRef::title, { .maximum = MAX_WINDOW_TITLE_TEXT }),
} };

constexpr std::array<SettingsField<CaptureRegion>, 4> REGION_FIELDS { {
    int_field("region_x", &CaptureRegion::x, 0, MAX_REGION_COORDINATE),
    int_field("region_y", &CaptureRegion::y, 0, MAX_REGION_COORDINATE),
    int_field("region_width", &CaptureRegion::width, MIN_REGION_EDGE, MAX_REGION_COORDINATE),
    int_field("region_height", &CaptureRegion::height, MIN_REGION_EDGE, MAX_REGION_COORDINATE),
} };

void append(Json& section, const Json& part)
{
    for (const auto& [key, value] : part.items()) {
        section[key] = value;
    }
}

} // namespace

CaptureTarget read_capture_target(const Json& section)
{
    CaptureTarget target;
    const std::string kind = read_text_field(json_field(section, KIND_KEY), capture_target_kind_key(target.kind),
        { .maximum = 20, .lower_case = true, .allowed = CAPTURE_TARGET_KIND_KEYS });
    target.kind = capture_target_kind_from_key(kind).value_or(CaptureTargetKind::monitor);
    target.window = read_fields<CaptureWindowRef>(section, WINDOW_FIELDS);
    target.region = read_fields<CaptureRegion>(section, REGION_FIELDS);
    return target;
}

void write_capture_target(const CaptureTarget& target, Json& section)
{
    section[std::string(KIND_KEY)] = std::string(capture_target_kind_key(target.kind));
    append(section, write_fields(target.window, WINDOW_FIELDS));
    append(section, write_fields(target.region, REGION_FIELDS));
}

} // namespace brivane
