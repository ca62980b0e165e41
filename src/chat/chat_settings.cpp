#include "chat/chat_settings.h"

#include "chat/blocked_words.h"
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

constexpr std::string_view BLOCKED_WORDS_KEY = "blocked_words";

constexpr std::array<SettingsField<ChatSettings>, 8> CHAT_FIELDS { {
    bool_field("enabled", &ChatSettings::enabled),
    // Read whole and refused when too long: a cut name could be another channel.
    text_field(
        "channel", &ChatSettings::channel, TextRule { .maximum = 64, .lower_case = true, .accept = &empty_or_channel }),
    int_field("batch_seconds", &ChatSettings::batch_seconds, 5, 600),
    text_field("min_viewer_badge", &ChatSettings::min_viewer_badge,
        TextRule { .maximum = 16, .lower_case = true, .allowed = BADGE_LEVELS }),
    bool_field("react_to_raids", &ChatSettings::react_to_raids),
    bool_field("react_to_subscriptions", &ChatSettings::react_to_subscriptions),
    bool_field("react_to_gifts", &ChatSettings::react_to_gifts),
    bool_field("react_to_cheers", &ChatSettings::react_to_cheers),
} };

// The words of the list that are texts; anything else in the file is passed over.
std::vector<std::string> blocked_words_in(const Json& value)
{
    std::vector<std::string> words;
    if (value.is_array()) {
        for (const Json& word : value) {
            if (word.is_string()) {
                words.push_back(word.get<std::string>());
            }
        }
    }
    return tidied_blocked_words(words);
}

} // namespace

ChatSettings ChatSettings::from_dict(const Json& data)
{
    const Json& object = data.is_object() ? data : Json::object();
    ChatSettings settings = read_fields<ChatSettings>(object, CHAT_FIELDS);
    settings.blocked_words = blocked_words_in(json_field(object, BLOCKED_WORDS_KEY));
    return settings;
}

Json ChatSettings::to_dict() const
{
    Json data = write_fields(*this, CHAT_FIELDS);
    data[std::string(BLOCKED_WORDS_KEY)] = blocked_words;
    return data;
}

void ChatSettings::set_event_switches(const StreamEventSwitches& switches)
{
    react_to_raids = switches.raids;
    react_to_subscriptions = switches.subscriptions;
    react_to_gifts = switches.gifts;
    react_to_cheers = switches.cheers;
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
