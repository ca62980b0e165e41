#include "x_connection_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace brivane::test {

namespace {

constexpr int X_TCP_BASE_PORT = 6000;

int connect_unix(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

} // namespace

XConnectionProxy::XConnectionProxy()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] != ':') {
        return;
    }
    m_target = "/tmp/.X11-unix/X" + std::to_string(std::atoi(display + 1));
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 4) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || ntohs(address.sin_port) <= X_TCP_BASE_PORT || ::pipe2(m_wake.data(), O_CLOEXEC) != 0) {
        if (m_listener >= 0) {
            ::close(m_listener);
        }
        m_listener = -1;
        return;
    }
    // X clients reach display N over TCP at port 6000 + N.
    m_display = "127.0.0.1:" + std::to_string(ntohs(address.sin_port) - X_TCP_BASE_PORT);
    m_thread = std::thread([this] { _run(); });
}

XConnectionProxy::~XConnectionProxy()
{
    cut();
}

void XConnectionProxy::cut()
{
    if (!m_thread.joinable()) {
        return;
    }
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(m_wake[1], &byte, 1);
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::close(m_listener);
    m_listener = -1;
}

void XConnectionProxy::_run()
{
    std::map<int, int> peers; // each forwarded socket and its other end
    std::array<char, 65536> buffer {};
    while (true) {
        std::vector<pollfd> fds { { m_wake[0], POLLIN, 0 }, { m_listener, POLLIN, 0 } };
        for (const auto& [fd, other] : peers) {
            fds.push_back({ fd, POLLIN, 0 });
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int upstream = client >= 0 ? connect_unix(m_target) : -1;
            if (upstream >= 0) {
                peers[client] = upstream;
                peers[upstream] = client;
            } else if (client >= 0) {
                ::close(client);
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0 || peers.count(fds[i].fd) == 0) {
                continue;
            }
            const int from = fds[i].fd;
            const int to = peers[from];
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            bool ok = n > 0;
            for (ssize_t sent = 0; ok && sent < n;) {
                const ssize_t w = ::write(to, buffer.data() + sent, static_cast<std::size_t>(n - sent));
                ok = w > 0;
                sent += ok ? w : 0;
            }
            if (!ok) {
                peers.erase(from);
                peers.erase(to);
                ::close(from);
                ::close(to);
            }
        }
    }
    for (const auto& [fd, other] : peers) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

} // namespace brivane::test
