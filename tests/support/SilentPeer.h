#pragma once
// Loopback ports for peers that do not answer: a SilentPeer listens on
// 127.0.0.1 and completes every TCP handshake (the kernel's backlog) but never
// reads or replies, so a client waits until its own time-out; refusedPort()
// is a loopback port that was free a moment ago and refuses connections.
// The destructor closes the socket.
namespace kelvox::test {

class SilentPeer {
public:
    SilentPeer();
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

int refusedPort();

}  // namespace kelvox::test
