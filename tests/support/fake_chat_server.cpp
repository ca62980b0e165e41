#include "support/fake_chat_server.h"

#include <algorithm>
#include <mutex>

namespace brivane::test {

FakeChatServer::FakeChatServer(ServerCertificate certificate)
    : FakeTlsServer(certificate)
{
}

FakeChatServer::~FakeChatServer()
{
    stop();
}

bool FakeChatServer::send_chat(const std::string& channel, const std::string& login, const std::string& display_name,
    const std::string& text, const std::string& badges, const std::string& extra_tags)
{
    return send_line(chat_line(channel, login, display_name, text, badges, extra_tags));
}

std::string FakeChatServer::chat_line(const std::string& channel, const std::string& login,
    const std::string& display_name, const std::string& text, const std::string& badges, const std::string& extra_tags)
{
    std::string tags = "@badge-info=;badges=" + badges + ";color=#1E90FF;display-name=" + display_name
        + ";emotes=;first-msg=0;mod=0;room-id=1;subscriber=0;tmi-sent-ts=1700000000000;user-id=2";
    if (extra_tags.find("id=") != 0 && extra_tags.find(";id=") == std::string::npos) {
        tags += ";id=id-" + login;
    }
    if (!extra_tags.empty()) {
        tags += ";" + extra_tags;
    }
    return tags + " :" + login + "!" + login + "@" + login + ".tmi.twitch.tv PRIVMSG #" + channel + " :" + text;
}

bool FakeChatServer::send_clear_message(
    const std::string& channel, const std::string& login, const std::string& message_id)
{
    return send_line(clear_message_line(channel, login, message_id));
}

std::string FakeChatServer::clear_message_line(
    const std::string& channel, const std::string& login, const std::string& message_id)
{
    return "@login=" + login + ";room-id=;target-msg-id=" + message_id + ";tmi-sent-ts=1700000000001"
        + " :tmi.twitch.tv CLEARMSG #" + channel + " :deleted";
}

bool FakeChatServer::send_clear_chat(const std::string& channel, const std::string& login)
{
    if (login.empty()) {
        return send_line("@room-id=1;tmi-sent-ts=1700000000002 :tmi.twitch.tv CLEARCHAT #" + channel);
    }
    return send_line("@ban-duration=600;room-id=1;target-user-id=3;tmi-sent-ts=1700000000002 :tmi.twitch.tv CLEARCHAT #"
        + channel + " :" + login);
}

bool FakeChatServer::send_user_notice(const std::string& channel, const std::string& msg_id, const std::string& login,
    const std::string& display_name, const std::string& params, const std::string& text)
{
    return send_line(user_notice_line(channel, msg_id, login, display_name, params, text));
}

std::string FakeChatServer::user_notice_line(const std::string& channel, const std::string& msg_id,
    const std::string& login, const std::string& display_name, const std::string& params, const std::string& text)
{
    std::string line = "@badge-info=;badges=;color=;display-name=" + display_name + ";emotes=;flags=;id=notice-"
        + login + "-" + msg_id + ";login=" + login + ";mod=0;msg-id=" + msg_id + ";" + params
        + ";room-id=1;subscriber=0;system-msg=An\\sevent;tmi-sent-ts=1700000000003;user-id=4;user-type="
          " :tmi.twitch.tv USERNOTICE #"
        + channel;
    if (!text.empty()) {
        line += " :" + text;
    }
    return line;
}

bool FakeChatServer::send_cheer(
    const std::string& channel, const std::string& login, const std::string& display_name, int bits, const std::string& text)
{
    return send_chat(channel, login, display_name, text, {}, "bits=" + std::to_string(bits));
}

bool FakeChatServer::send_line(const std::string& line)
{
    return send_text(line + "\r\n");
}

bool FakeChatServer::send_ping(const std::string& token)
{
    return send_line("PING :" + token);
}

std::vector<std::string> FakeChatServer::received_lines() const
{
    std::lock_guard lock(observation_mutex());
    return m_received;
}

int FakeChatServer::count_received(const std::string& prefix) const
{
    std::lock_guard lock(observation_mutex());
    return static_cast<int>(std::count_if(m_received.begin(), m_received.end(),
        [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

bool FakeChatServer::wait_for_received(const std::string& prefix, int count, double timeout_seconds) const
{
    return wait_until(
        [this, &prefix, count] {
            return std::count_if(m_received.begin(), m_received.end(), [&prefix](const std::string& line) {
                return line.rfind(prefix, 0) == 0;
            }) >= count;
        },
        timeout_seconds);
}

void FakeChatServer::on_text(int id, const std::string& text)
{
    // A frame may carry several lines; the last may lack its CR LF.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            {
                std::lock_guard lock(observation_mutex());
                m_received.push_back(line);
            }
            handle(id, line);
            notify_observers();
        }
        start = end + 1;
    }
}

void FakeChatServer::handle(int id, const std::string& line)
{
    if (line.rfind("CAP REQ :", 0) == 0) {
        send_text_to(id, ":tmi.twitch.tv CAP * ACK :" + line.substr(9) + "\r\n");
    } else if (line.rfind("NICK ", 0) == 0) {
        const std::string nick = line.substr(5);
        m_nicks[id] = nick;
        send_text_to(id,
            ":tmi.twitch.tv 001 " + nick + " :Welcome, GLHF!\r\n:tmi.twitch.tv 002 " + nick
                + " :Your host is tmi.twitch.tv\r\n:tmi.twitch.tv 376 " + nick + " :>\r\n");
    } else if (line.rfind("JOIN ", 0) == 0) {
        const std::string channel = line.substr(5);
        const std::string nick = m_nicks[id];
        send_text_to(id,
            ":" + nick + "!" + nick + "@" + nick + ".tmi.twitch.tv JOIN " + channel + "\r\n:" + nick
                + ".tmi.twitch.tv 353 " + nick + " = " + channel + " :" + nick + "\r\n:" + nick + ".tmi.twitch.tv 366 "
                + nick + " " + channel
                + " :End of /NAMES list\r\n@emote-only=0;followers-only=-1;r9k=0;room-id=1;slow=0;subs-only=0 "
                  ":tmi.twitch.tv ROOMSTATE "
                + channel + "\r\n");
    }
}

} // namespace brivane::test
