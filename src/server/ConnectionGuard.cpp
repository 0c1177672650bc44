#include "server/ConnectionGuard.h"

#include <netdb.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/MediaLibrary.h"
#include "core/StopToken.h"
#include "core/Text.h"

namespace kelvox {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kUploadPath = "/api/upload";
// Room for the multipart framing around an upload's file part.
constexpr std::size_t kUploadFramingAllowance = std::size_t{1} << 20;
constexpr std::size_t kReadBufferBytes = 4096;
// However far tests shrink the loop times, a head gets this long.
constexpr milliseconds kShortestHeadDeadline{250};
// Longest single wait for the next request, so a stop is seen quickly.
constexpr milliseconds kIdleSlice{100};

// The numeric address and port of one end of `sock`.
std::string socketAddress(socket_t sock, bool peer, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = -1;
    const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return {};
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(service);
    return host;
}

// poll() for `events` on `sock` for at most `timeout`; > 0 when ready.
int waitFor(socket_t sock, short events, milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        pollfd p{sock, events, 0};
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0 && (p.revents & (POLLERR | POLLNVAL))) return -1;
        return rc;
    }
}

milliseconds toMillis(time_t sec, time_t usec) {
    return milliseconds(static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000);
}

// The connection's own address, looked up once when a request first asks.
struct LocalAddress {
    bool known = false;
    std::string ip;
    int port = -1;
};

// One request's view of a connection: a small read buffer, the head
// deadline, and the body budget once the head is in.
class GuardedStream : public httplib::Stream {
public:
    GuardedStream(socket_t sock, const std::string& peer, int peerPort, LocalAddress& local,
                  milliseconds readTimeout, milliseconds writeTimeout)
        : sock_(sock),
          peer_(peer),
          peerPort_(peerPort),
          local_(local),
          readTimeout_(readTimeout),
          writeTimeout_(writeTimeout),
          headDeadline_(Clock::now() + std::max(scaledInterval(kRequestHeadDeadline), kShortestHeadDeadline)) {}

    bool is_readable() const override { return start_ < end_ || waitReadable(); }
    bool is_writable() const override { return waitFor(sock_, POLLOUT, writeTimeout_) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (headDone_ && bodyRead_ >= bodyLimit_) return -1;  // the body is over its limit
        if (start_ == end_) {
            // What is already there is taken without a poll first: the wait
            // for the request has just seen it, and a poll costs as much as
            // the read. Only an empty socket is waited for.
            if (!headDone_ && Clock::now() >= headDeadline_) return -1;  // the head came too slowly
            ssize_t n = receive(MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitReadable()) return -1;
                n = receive(0);
            }
            if (n <= 0) return n;
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t take = std::min(size, end_ - start_);
        if (headDone_) take = std::min(take, bodyLimit_ - bodyRead_);
        std::memcpy(ptr, buffer_ + start_, take);
        start_ += take;
        if (headDone_) bodyRead_ += take;
        return static_cast<ssize_t>(take);
    }

    // A reply head whose body follows at once (a declared length, not a
    // HEAD request) is held and goes out with the body's first bytes: one
    // send and one packet instead of two. Part of `size` may go out.
    ssize_t write(const char* ptr, size_t size) override {
        if (!wroteAny_) {
            wroteAny_ = true;
            if (bodyFollows(std::string_view(ptr, size))) {
                std::memcpy(held_, ptr, size);
                heldEnd_ = size;
                return static_cast<ssize_t>(size);
            }
        }
        while (heldStart_ < heldEnd_) {
            iovec parts[2] = {{held_ + heldStart_, heldEnd_ - heldStart_}, {const_cast<char*>(ptr), size}};
            const ssize_t n = send(parts, size > 0 ? 2 : 1);
            if (n < 0) return -1;
            const std::size_t heldLeft = heldEnd_ - heldStart_;
            if (static_cast<std::size_t>(n) < heldLeft) {
                heldStart_ += static_cast<std::size_t>(n);
                continue;
            }
            heldStart_ = heldEnd_ = 0;
            if (static_cast<std::size_t>(n) > heldLeft || size == 0) return n - static_cast<ssize_t>(heldLeft);
        }
        iovec part{const_cast<char*>(ptr), size};
        return send(&part, 1);
    }

    // Sends a held head that no body followed; false when it could not go out.
    bool flushHeld() { return heldStart_ == heldEnd_ || write(nullptr, 0) >= 0; }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_;
        port = peerPort_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (!local_.known) {
            local_.ip = socketAddress(sock_, false, local_.port);
            local_.known = true;
        }
        ip = local_.ip;
        port = local_.port;
    }
    socket_t socket() const override { return sock_; }

    // The head is in: from here on only the body budget limits reading.
    void headReceived(httplib::Request& req) {
        headDone_ = true;
        replyBodyFollows_ = req.method != "HEAD";
        bodyLimit_ = requestBodyLimit(req.path);
        // More than one range is served whole.
        if (req.ranges.size() > 1 || req.get_header_value("Range").find(',') != std::string::npos) {
            req.ranges.clear();
            req.headers.erase("Range");
        }
        if (headRefusal(req)) {
            // The body stays unread, so the connection carries nothing more.
            bodyLimit_ = 0;
            mustClose_ = true;
            req.headers.erase("Connection");
            req.set_header("Connection", "close");
        }
    }
    // A request whose head never came in whole (too slow, or malformed and
    // answered 400) ends the connection too: whatever follows on it is no
    // request boundary to trust, and a peer feeding it slowly must not hold
    // the worker for one fresh head deadline after another.
    bool mustClose() const {
        return mustClose_ || !headDone_ || (bodyRead_ >= bodyLimit_ && bodyLimit_ > 0);
    }

private:
    bool bodyFollows(std::string_view head) const {
        if (!replyBodyFollows_ || head.size() > sizeof held_ || head.size() < 4 ||
            head.substr(head.size() - 4) != "\r\n\r\n")
            return false;
        constexpr std::string_view kLength = "\r\nContent-Length: ";
        const std::size_t at = head.find(kLength);
        if (at == std::string_view::npos) return false;
        const char first = head[at + kLength.size()];
        return first >= '1' && first <= '9';
    }

    // Sends at once what the socket takes; waits (within the write time
    // limit) only when its buffer is full.
    ssize_t send(iovec* parts, int count) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        std::optional<Clock::time_point> until;
        for (;;) {
            const ssize_t n = ::sendmsg(sock_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!until) until = Clock::now() + writeTimeout_;
            const auto left = std::chrono::duration_cast<milliseconds>(*until - Clock::now());
            if (left.count() <= 0 || waitFor(sock_, POLLOUT, left) <= 0) return -1;
        }
    }

    ssize_t receive(int flags) {
        ssize_t n;
        do {
            n = ::recv(sock_, buffer_, sizeof buffer_, flags);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    bool waitReadable() const {
        milliseconds timeout = readTimeout_;
        if (!headDone_) {
            const auto left = std::chrono::duration_cast<milliseconds>(headDeadline_ - Clock::now());
            if (left.count() <= 0) return false;  // the head came too slowly
            timeout = std::min(timeout, left);
        }
        return waitFor(sock_, POLLIN, timeout) > 0;
    }

    const socket_t sock_;
    const std::string& peer_;
    const int peerPort_;
    LocalAddress& local_;
    const milliseconds readTimeout_;
    const milliseconds writeTimeout_;
    const Clock::time_point headDeadline_;
    char buffer_[kReadBufferBytes];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool headDone_ = false;
    std::size_t bodyLimit_ = 0;
    std::size_t bodyRead_ = 0;
    bool mustClose_ = false;
    // The reply: whether a body follows its head, whether anything was
    // written yet, and a held head.
    bool replyBodyFollows_ = false;
    bool wroteAny_ = false;
    char held_[2048];
    std::size_t heldStart_ = 0;
    std::size_t heldEnd_ = 0;
};

// The reply to a peer over its connection cap, sent without waiting.
const std::string& busyReply() {
    static const std::string reply = [] {
        const std::string body = R"({"error":"too many connections from this address"})";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    return reply;
}

}  // namespace

std::size_t requestBodyLimit(std::string_view path) {
    if (path == kUploadPath) return kUploadMaxBytes + kUploadFramingAllowance;
    return kRequestBodyLimit;
}

std::optional<HeadRefusal> headRefusal(const httplib::Request& req) {
    const std::size_t lengths = req.get_header_value_count("Content-Length");
    const bool transferEncoding = req.has_header("Transfer-Encoding");
    if (lengths > 1) return HeadRefusal{400, "more than one Content-Length header"};
    if (lengths == 1 && transferEncoding)
        return HeadRefusal{400, "Content-Length and Transfer-Encoding together are not accepted"};
    std::uint64_t declared = 0;
    if (lengths == 1) {
        const std::string text = req.get_header_value("Content-Length");
        if (text.empty() || text.size() > 19 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return HeadRefusal{400, "invalid Content-Length"};
        declared = std::stoull(text);
    }
    if ((sameAsciiText(req.method, "GET") || sameAsciiText(req.method, "HEAD")) && (declared > 0 || transferEncoding))
        return HeadRefusal{400, "a " + req.method + " request carries no body"};
    const std::size_t limit = requestBodyLimit(req.path);
    if (declared > limit) {
        if (req.path == kUploadPath) return HeadRefusal{413, "file too large (max 50MB)"};
        return HeadRefusal{413, "request body too large (max " + std::to_string(limit >> 20) + " MB)"};
    }
    return std::nullopt;
}

std::size_t GuardedHttpServer::openConnections(const std::string& peer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second;
}

bool GuardedHttpServer::admit(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t& open = peers_[peer];
    if (open >= kMaxConnectionsPerPeer) return false;
    ++open;
    return true;
}

void GuardedHttpServer::release(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    if (--it->second == 0) peers_.erase(it);
}

bool GuardedHttpServer::waitForRequest(socket_t sock) const {
    const auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        const int ready = waitFor(sock, POLLIN, std::min(left, kIdleSlice));
        if (ready != 0) return ready > 0;
    }
    return false;
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
    int peerPort = -1;
    const std::string peer = socketAddress(sock, true, peerPort);
    if (!admit(peer)) {
        const std::string& reply = busyReply();
        ::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        spdlog::debug("Connection of {} refused: {} already open", peer, kMaxConnectionsPerPeer);
        return false;
    }
    const milliseconds readTimeout = toMillis(read_timeout_sec_, read_timeout_usec_);
    const milliseconds writeTimeout = toMillis(write_timeout_sec_, write_timeout_usec_);
    LocalAddress local;
    bool ok = false;
    try {
        for (std::size_t left = keep_alive_max_count_; left > 0 && waitForRequest(sock); --left) {
            GuardedStream stream(sock, peer, peerPort, local, readTimeout, writeTimeout);
            bool closed = false;
            ok = process_request(stream, left == 1, closed,
                                 [&stream](httplib::Request& req) { stream.headReceived(req); });
            if (!stream.flushHeld()) ok = false;
            if (!ok || closed || stream.mustClose()) break;
        }
    } catch (const std::exception& e) {
        spdlog::error("Connection of {} ended by an exception: {}", peer, e.what());
        ok = false;
    } catch (...) {
        ok = false;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    release(peer);
    return ok;
}

}  // namespace kelvox
