#include "chat/chat_framing.h"

#include "common/converters.h"

#include <QRandomGenerator>

#include <cstdio>

namespace brivane {

namespace {

struct EventWords {
    std::string_view what;
    std::string_view unit;
};

EventWords words_for(const StreamEvent& event)
{
    switch (event.kind) {
    case StreamEventKind::raid:
        return { "レイド", "人" };
    case StreamEventKind::subscription:
        return { event.count > 1 ? "サブスク継続" : "サブスク登録", "か月" };
    case StreamEventKind::gift:
        return { "サブスクのギフト", "件" };
    case StreamEventKind::cheer:
        return { "ビッツで応援（Cheer）", "ビッツ" };
    }
    return { "", "" };
}

// The text with every occurrence of `marker` taken out, also those that a removal joins up.
std::string without_marker(std::string text, std::string_view marker)
{
    if (marker.empty()) {
        return text;
    }
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.erase(at, marker.size());
    }
    return text;
}

std::string block(std::string_view header, std::string_view note, const Json& data, std::string_view marker)
{
    std::string text(header);
    text += "\n「";
    text += marker;
    text += DATA_GUIDE_TAIL;
    text += "\n";
    text += marker;
    text += "\n";
    text += data.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += "\n";
    text += marker;
    text += "\n";
    text += note;
    return text;
}

} // namespace

std::string new_batch_marker()
{
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx",
        static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
    return std::string("chat-") + digits;
}

std::string frame_chat_batch(
    const std::vector<StreamEvent>& events, const std::vector<ChatMessage>& lines, std::string_view marker)
{
    std::string text;
    if (!events.empty()) {
        Json data = Json::array();
        for (const StreamEvent& event : events) {
            const EventWords words = words_for(event);
            Json item = Json::object();
            item["what"] = words.what;
            item["who"] = without_marker(event.name, marker);
            if (event.count > 0) {
                item["count"] = event.count;
                item["unit"] = words.unit;
            }
            if (!event.recipient.empty()) {
                item["to"] = without_marker(event.recipient, marker);
            }
            if (const std::string message = without_marker(event.text, marker); !message.empty()) {
                item["message"] = message;
            }
            data.push_back(std::move(item));
        }
        text += block(STREAM_EVENTS_HEADER, STREAM_EVENTS_NOTE, data, marker);
    }
    if (!lines.empty()) {
        Json data = Json::array();
        for (const ChatMessage& line : lines) {
            data.push_back(Json { { "name", without_marker(line.name, marker) },
                { "text", without_marker(line.text, marker) } });
        }
        if (!text.empty()) {
            text += "\n";
        }
        text += block(VIEWER_COMMENTS_HEADER, VIEWER_COMMENTS_NOTE, data, marker);
    }
    return text;
}

std::string describe_stream_event(const StreamEvent& event)
{
    const EventWords words = words_for(event);
    std::string text = event.name + ": ";
    text += words.what;
    if (event.count > 0) {
        text += "（" + std::to_string(event.count) + std::string(words.unit) + "）";
    }
    if (!event.recipient.empty()) {
        text += " → " + event.recipient;
    }
    if (!event.text.empty()) {
        text += "「" + event.text + "」";
    }
    return text;
}

} // namespace brivane
