#pragma once
// One running copy per application folder. Two copies would overwrite each other's spending
// ledger, so the first copy holds a lock file in the application root ("ai_brivane.lock") and
// listens on a local socket named after that folder and the user; a later start hands its request
// to the running copy through that socket and ends. The socket accepts only the same user.
//
// The name is only a meeting point that another program could take first, so it is kept out of
// shared places and checked: on Linux the socket lives in the user's $XDG_RUNTIME_DIR where there
// is one (else in the shared temporary folder), and a request is sent only to a server whose
// process is the one the lock file names (SO_PEERCRED). On Windows the pipe's name carries the
// user's SID, the running copy takes the name's first instance (FILE_FLAG_FIRST_PIPE_INSTANCE,
// so a squatter's pipe makes `listen` fail rather than share the name), and the client asks
// GetNamedPipeServerProcessId.
//
// Requests are single lines of text ("raise", "start gpt", "stop", "mic on|off|toggle",
// "look-now"); the answer is one line, "ok" or "error: {reason}".
//
// Life cycle: construct, `claim` once; when it gives `Claim::first`, `listen` after the Qt
// application exists and handle `request_received` on the GUI thread. `send_request` is for the
// later copy and needs no application object.

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace brivane {

#ifdef _WIN32
class FirstPipeInstance;
#endif

class InstanceChannel : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        first, // this copy holds the lock: it is the running copy
        running_elsewhere, // another live copy holds the lock
        failed, // the lock file cannot be made (read-only folder): run without the guard
    };

    // Requests and answers longer than this are refused: nothing the program sends comes close.
    static constexpr qsizetype MAX_LINE_BYTES = 256;
    static constexpr int REPLY_TIMEOUT_MS = 5000;

    // Answers a request line; runs on the GUI thread.
    using Handler = std::function<QString(const QString& request)>;

    explicit InstanceChannel(std::filesystem::path root, QObject* parent = nullptr);
    ~InstanceChannel() override;
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    [[nodiscard]] Claim claim();

    // Starts answering requests with `handler`. False (with the reason) when the socket cannot
    // be made; the program then runs without taking requests.
    bool listen(Handler handler, QString* error = nullptr);
    // Closes the socket; the lock is kept until the channel is destroyed.
    void stop_listening();

    // The socket name for an application folder: the same folder and user give the same name.
    [[nodiscard]] static QString server_name(const std::filesystem::path& root);

    // Sends one request to the copy running from `root` and waits for its answer. Returns false
    // with the reason in `answer` when no copy answers, or when the program that answers is not
    // the copy that holds the lock (nothing is sent to it then).
    static bool send_request(const std::filesystem::path& root, const QString& request, QString& answer);

private:
    void _on_new_connection();
    void _on_readable(QLocalSocket* socket);

    std::filesystem::path m_root;
    std::unique_ptr<QLockFile> m_lock;
#ifdef _WIN32
    std::unique_ptr<FirstPipeInstance> m_first_instance; // keeps squatters off the name
#endif
    QLocalServer* m_server = nullptr;
    Handler m_handler;
};

} // namespace brivane
