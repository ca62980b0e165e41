#include "overlay/overlay_settings.h"

#include "common/atomic_file.h"
#include "common/settings_fields.h"
#include "common/settings_files.h"
#include "logging/app_logger.h"
#include "overlay/page_access.h"

#include <QString>

#include <array>

namespace brivane {

namespace {

bool accepts_token(std::string_view text)
{
    return is_page_token(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

constexpr std::array<SettingsField<OverlaySettings>, 4> OVERLAY_FIELDS { {
    bool_field("enabled", &OverlaySettings::enabled),
    // Ports below 1024 need privileges a player's program does not have.
    int_field("port", &OverlaySettings::port, 1024, 65535),
    bool_field("show_user", &OverlaySettings::show_user),
    text_field("token", &OverlaySettings::token, TextRule { .accept = accepts_token }),
} };

} // namespace

OverlaySettings OverlaySettings::from_dict(const Json& data)
{
    return read_fields<OverlaySettings>(data.is_object() ? data : Json::object(), OVERLAY_FIELDS);
}

Json OverlaySettings::to_dict() const
{
    return write_fields(*this, OVERLAY_FIELDS);
}

OverlayStore::OverlayStore(const std::filesystem::path& root)
    : m_path(std::filesystem::absolute(root) / FILE_NAME)
{
}

OverlaySettings OverlayStore::load() const
{
    const SettingsFileContent content = read_settings_file(m_path);
    if (!content.notice.empty()) {
        AppLogger(m_path.parent_path()).write(content.notice, "warning");
    }
    return OverlaySettings::from_dict(content.value);
}

void OverlayStore::save(const OverlaySettings& settings) const
{
    std::filesystem::path temp = m_path;
    temp += ".tmp";
    write_file_atomically(m_path, temp, settings_file_bytes(settings.to_dict()));
}

} // namespace brivane
