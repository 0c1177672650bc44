/*
 * Opens loopback TCP sockets on ports the kernel picks. SilentPeer keeps one listening that is
 * never accepted on. refusedPort closes its bound socket at once, which leaves a port with no
 * listener.
 */
#include "support/SilentPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvox::test {

namespace {

// A socket bound to 127.0.0.1 on an ephemeral port; its port in `port`.
int boundLoopbackSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind on loopback failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

SilentPeer::SilentPeer() {
    fd_ = boundLoopbackSocket(port_);
    // Listening without ever calling accept: the kernel completes handshakes into the backlog of
    // 16, and nothing is ever read or sent.
    if (::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("listen on loopback failed");
    }
}

SilentPeer::~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
}

int refusedPort() {
    int port = 0;
    ::close(boundLoopbackSocket(port));
    return port;
}

}  // namespace kelvox::test
