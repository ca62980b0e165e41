#pragma once
// An in-process stand-in for Twitch's chat server (IRC lines over a TLS WebSocket on 127.0.0.1),
// answering as the real one does to an anonymous reader: the capability ACK, the welcome
// numerics after NICK, the JOIN echo and ROOMSTATE after JOIN. Tests send viewer messages, raw
// (hostile) lines, PINGs and drops on demand, and read every line the client sent.
//
// Point a client at it with AI_BRIVANE_TWITCH_URL=base_url() and AI_BRIVANE_CA_FILE (trust_test_ca()).

#include "support/fake_tls_server.h"

#include <map>
#include <string>
#include <vector>

namespace brivane::test {

class FakeChatServer : public FakeTlsServer {
public:
    explicit FakeChatServer(ServerCertificate certificate = ServerCertificate::trusted);
    ~FakeChatServer() override;

    // A viewer's PRIVMSG to `channel` with the usual tags; `extra_tags` ("emotes=...;...") follow them.
    // Its id tag is `extra_tags`' id when given, else "id-<login>".
    bool send_chat(const std::string& channel, const std::string& login, const std::string& display_name,
        const std::string& text, const std::string& badges = {}, const std::string& extra_tags = {});
    // A moderator deletes one message (CLEARMSG) by its id.
    bool send_clear_message(const std::string& channel, const std::string& login, const std::string& message_id);
    // A viewer timed out or banned (CLEARCHAT with the login), or, with no login, the chat cleared.
    bool send_clear_chat(const std::string& channel, const std::string& login = {});
    // A USERNOTICE of kind `msg_id` ("raid", "sub", "resub", "subgift", "submysterygift") from
    // `login`; `params` are its msg-param tags ("msg-param-viewerCount=12;..."), `text` the
    // viewer's own message (none when empty).
    bool send_user_notice(const std::string& channel, const std::string& msg_id, const std::string& login,
        const std::string& display_name, const std::string& params, const std::string& text = {});
    // A cheer: a viewer's PRIVMSG with the bits tag.
    bool send_cheer(const std::string& channel, const std::string& login, const std::string& display_name, int bits,
        const std::string& text);
    // The lines the send_ functions above send, for a test that sends several in one frame
    // (send_text with each line ending in CR LF).
    [[nodiscard]] static std::string chat_line(const std::string& channel, const std::string& login,
        const std::string& display_name, const std::string& text, const std::string& badges = {},
        const std::string& extra_tags = {});
    [[nodiscard]] static std::string clear_message_line(
        const std::string& channel, const std::string& login, const std::string& message_id);
    [[nodiscard]] static std::string user_notice_line(const std::string& channel, const std::string& msg_id,
        const std::string& login, const std::string& display_name, const std::string& params,
        const std::string& text = {});
    // One raw line; CR LF is appended.
    bool send_line(const std::string& line);
    bool send_ping(const std::string& token = "tmi.twitch.tv");

    // Every line received (CR LF removed), all connections, in order.
    [[nodiscard]] std::vector<std::string> received_lines() const;
    // How many received lines start with `prefix`.
    [[nodiscard]] int count_received(const std::string& prefix) const;
    bool wait_for_received(const std::string& prefix, int count, double timeout_seconds) const;

protected:
    void on_text(int id, const std::string& text) override;

private:
    void handle(int id, const std::string& line);

    // Guarded by observation_mutex().
    std::vector<std::string> m_received;
    // Server thread only: each connection's nick.
    std::map<int, std::string> m_nicks;
};

} // namespace brivane::test
