#pragma once
// What the command channel needs from Windows named pipes beyond Qt's local sockets: the user's
// SID for the pipe's name, the first instance of a name (so that no earlier pipe of another
// program shares it), and the process at the other end of a client's pipe.

#include <memory>
#include <string>

namespace brivane {

// The SID of the user this process runs as, as text ("S-1-5-21-..."); empty when it cannot be
// read.
[[nodiscard]] std::string current_user_sid_text();

// Holds the first instance of a named pipe for as long as it lives. Created with
// FILE_FLAG_FIRST_PIPE_INSTANCE and an access list for the current user alone, so `claim` fails
// when any pipe of that name exists already (another program took the name). The instance is
// then occupied by a connection of its own, so no client can reach this silent instance: clients
// reach the further instances of the name (a QLocalServer listening on it).
class FirstPipeInstance {
public:
    // `pipe_name` is the full name ("\\.\pipe\..."). Null, with the reason in `error`, when the
    // name is taken or the pipe cannot be made.
    [[nodiscard]] static std::unique_ptr<FirstPipeInstance> claim(const std::wstring& pipe_name, std::string* error);
    ~FirstPipeInstance();
    FirstPipeInstance(const FirstPipeInstance&) = delete;
    FirstPipeInstance& operator=(const FirstPipeInstance&) = delete;

private:
    FirstPipeInstance(void* server, void* client);
    void* m_server;
    void* m_client;
};

// The process id of the server end of the connected client pipe `pipe`; 0 when it cannot be read.
[[nodiscard]] unsigned long pipe_server_process_id(void* pipe);

} // namespace brivane
