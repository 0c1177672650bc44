#pragma once
// The HTTP server's connection layer: the HTTP library's server with its own
// reading of each connection, so that what an outsider sends is bounded
// before any route sees it.
//
// - At most kMaxConnectionsPerPeer connections of one peer address are open
//   at a time; one more is answered 503 and closed at once, so one peer can
//   never hold every worker.
// - The whole request head (request line and headers) must arrive within
//   kRequestHeadDeadline (scaled by the loop time scale) of its first byte;
//   a head that trickles in slower is cut off, and its worker is free again.
// - A request body is read only up to requestBodyLimit(path): a declared
//   length above it is refused before anything is read (see headRefusal),
//   and a chunked or undeclared body that grows past it ends the connection.
// - A request for more than one byte range is served whole (200): the ranges
//   are dropped before routing, so no reply is built from many copies of a
//   body.
// - A refused head (headRefusal) closes the connection after the reply, as
//   its body was never read.
// - The socket is read and written without a poll first; a poll waits only
//   for an empty or full socket. A reply head whose body follows at once
//   leaves with the body's first bytes, in one send.
//
// Threads: the library runs every connection on a worker of its task queue;
// the peer table is guarded by its own mutex.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvox {

inline constexpr std::size_t kMaxConnectionsPerPeer = 64;
inline constexpr std::chrono::milliseconds kRequestHeadDeadline{10000};
// Bodies of every path but the upload route.
inline constexpr std::size_t kRequestBodyLimit = std::size_t{10} << 20;

// The largest body a request to `path` may carry: the upload route's own
// limit (with room for the multipart framing), kRequestBodyLimit elsewhere.
std::size_t requestBodyLimit(std::string_view path);

struct HeadRefusal {
    int status;
    std::string message;
};

// Why a request must be refused from its head alone: a body on GET or HEAD,
// more than one Content-Length, Content-Length together with
// Transfer-Encoding, a Content-Length that is not a number (400), or a
// declared length above requestBodyLimit (413). Nothing when it may go on.
std::optional<HeadRefusal> headRefusal(const httplib::Request& req);

class GuardedHttpServer : public httplib::Server {
public:
    // Open connections of `peer` right now (for tests).
    std::size_t openConnections(const std::string& peer) const;

private:
    bool process_and_close_socket(socket_t sock) override;
    // Counts a connection of `peer`; false when the peer is at its cap.
    bool admit(const std::string& peer);
    void release(const std::string& peer);
    // Waits until `sock` has data, the keep-alive time passes or the server
    // stops; true when there is data.
    bool waitForRequest(socket_t sock) const;

    mutable std::mutex mutex_;  // guards peers_
    std::map<std::string, std::size_t> peers_;
};

}  // namespace kelvox
