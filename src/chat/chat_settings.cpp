#include "chat/chat_settings.h"

#include "chat/chat_channel.h"
#include "common/atomic_file.h"
#include "common/settings_fields.h"
#include "common/settings_files.h"
#include "logging/app_logger.h"

#include <array>

namespace brivane {

namespace {

constexpr std::array<std::string_view, 3> BADGE_LEVELS { "anyone", "subscribers", "moderators" };

bool empty_or_channel(std::string_view text)
{
    return text.empty() || is_valid_channel(text);
}

constexpr std::array<SettingsField<ChatSettings>, 4> CHAT_FIELDS { {
    bool_field("enabled", &ChatSettings::enabled),
    // Read whole and refused when too long: a cut name could be another channel.
    text_field(
        "channel", &ChatSettings::channel, TextRule { .maximum = 64, .lower_case = true, .accept = &empty_or_channel }),
    int_field("batch_seconds", &ChatSettings::batch_seconds, 5, 600),
    text_field("min_viewer_badge", &ChatSettings::min_viewer_badge,
        TextRule { .maximum = 16, .lower_case = true, .allowed = BADGE_LEVELS }),
} };

} // namespace

ChatSettings ChatSettings::from_dict(const Json& data)
{
    return read_fields<ChatSettings>(data.is_object() ? data : Json::object(), CHAT_FIELDS);
}

Json ChatSettings::to_dict() const
{
    return write_fields(*this, CHAT_FIELDS);
}

ChatStore::ChatStore(const std::filesystem::path& root)
    : m_path(std::filesystem::absolute(root) / FILE_NAME)
{
}

ChatSettings ChatStore::load() const
{
    const SettingsFileContent content = read_settings_file(m_path);
    if (!content.notice.empty()) {
        AppLogger(m_path.parent_path()).write(content.notice, "warning");
    }
    return ChatSettings::from_dict(content.value);
}

void ChatStore::save(const ChatSettings& settings) const
{
    std::filesystem::path temp = m_path;
    temp += ".tmp";
    write_file_atomically(m_path, temp, settings_file_bytes(settings.to_dict()));
}

} // namespace brivane
