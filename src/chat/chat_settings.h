#pragma once
// The stream chat's settings, shared by both stacks, and their file `chat.json` in the
// application root. Reading never fails: a missing, damaged or hand-edited file gives the
// defaults, a bad field its own default or the nearest allowed value.

#include "chat/stream_event.h"
#include "common/converters.h"

#include <filesystem>
#include <string>
#include <vector>

namespace brivane {

struct ChatSettings {
    bool enabled = false; // chat is read only when the player switched it on
    std::string channel; // a Twitch login, or empty
    int batch_seconds = 20; // 5 to 600: the least time between two batches for the companion
    std::string min_viewer_badge = "anyone"; // "anyone", "subscribers" or "moderators"
    // Which stream events the companion hears.
    bool react_to_raids = true;
    bool react_to_subscriptions = true;
    bool react_to_gifts = true;
    bool react_to_cheers = true;
    // The streamer's blocked words and names (blocked_words.h); older files have none.
    std::vector<std::string> blocked_words;

    [[nodiscard]] StreamEventSwitches event_switches() const
    {
        return { react_to_raids, react_to_subscriptions, react_to_gifts, react_to_cheers };
    }
    void set_event_switches(const StreamEventSwitches& switches);

    [[nodiscard]] static ChatSettings from_dict(const Json& data);
    [[nodiscard]] Json to_dict() const;
    friend bool operator==(const ChatSettings&, const ChatSettings&) = default;
};

class ChatStore {
public:
    static constexpr const char* FILE_NAME = "chat.json";

    // Touches no file.
    explicit ChatStore(const std::filesystem::path& root);

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // The defaults when the file is missing or unreadable. Never throws.
    [[nodiscard]] ChatSettings load() const;
    // Replaces the file in one step through "chat.json.tmp". Throws FileError.
    void save(const ChatSettings& settings) const;

private:
    std::filesystem::path m_path;
};

} // namespace brivane
