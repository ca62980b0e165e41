#include "chat/chat_channel.h"

#include "common/text.h"
#include "net/service_endpoint.h"

#include <QUrl>

#include <algorithm>
#include <cstdlib>

namespace brivane {

namespace {

constexpr std::string_view DEFAULT_CHAT_URL = "wss://irc-ws.chat.twitch.tv:443";

} // namespace

bool is_valid_channel(std::string_view channel)
{
    return !channel.empty() && channel.size() <= MAX_CHANNEL_LENGTH
        && std::all_of(channel.begin(), channel.end(),
            [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<std::string> normalised_channel(std::string_view typed)
{
    std::string text = ascii_lower(trim_white_space(typed));
    for (const std::string_view prefix : { "https://", "http://", "www.", "twitch.tv/", "#" }) {
        if (text.starts_with(prefix)) {
            text.erase(0, prefix.size());
        }
    }
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    if (!is_valid_channel(text)) {
        return std::nullopt;
    }
    return text;
}

std::string twitch_chat_url(const char* override_variable)
{
    const char* value = override_variable ? std::getenv(override_variable) : nullptr;
    if (value == nullptr || *value == '\0') {
        return std::string(DEFAULT_CHAT_URL);
    }
    const QUrl url(QString::fromUtf8(value).trimmed());
    if (!url.isValid() || url.host().isEmpty()) {
        return {};
    }
    const QString scheme = url.scheme().toLower();
    // The providers' rule: plain ws only to this computer.
    const bool loopback = is_loopback_host(url.host().toStdString());
    if (scheme == QLatin1String("wss") || (scheme == QLatin1String("ws") && loopback)) {
        return url.toString(QUrl::FullyEncoded).toStdString();
    }
    return {};
}

} // namespace brivane
