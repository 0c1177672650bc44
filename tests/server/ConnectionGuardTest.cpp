// The connection layer under raw requests: refused heads answered before any
// body is read, bodies cut at their limit, many ranges served whole, the
// per-peer connection cap and the deadline of a slow request head.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "core/StopToken.h"
#include "server/ConnectionGuard.h"
#include "server/HttpReply.h"
#include "server/RequestPipeline.h"
#include "server/ChatTestUtil.h"
#include "server/WorkerPool.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback connection from `source` (127.0.0.x) to the server.
int connectFrom(int port, const char* source = "127.0.0.1") {
    // Binding the chosen 127.0.0.x source first makes the server see that address as the peer,
    // which the per-peer cap test relies on.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A failed connect closes the socket and returns -1, which callers check with ASSERT_GE or
    // EXPECT_GE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a send to a connection the server closed into n <= 0 instead of
        // SIGPIPE, so sendAll returns false and callers can detect the close.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the server sends until it closes the connection or `limit` passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto until = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 50 ms slices so the deadline is rechecked. recv returning 0 (server closed) or
        // an error ends the read.
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// 4 MB that shows where a piece went missing or came twice.
const std::string& bigBody() {
    // Built once: decimal counters, each followed by a comma, until the size reaches 4 << 20 =
    // 4194304 bytes, so a lost or doubled piece breaks the number sequence.
    static const std::string body = [] {
        std::string out;
        for (int i = 0; out.size() < (std::size_t{4} << 20); ++i) out += std::to_string(i) + ",";
        return out;
    }();
    return body;
}

// What one read gets once the server has sent anything (at most 64 KB).
std::string readOnce(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 3 s. An empty result means nothing arrived or the connection closed.
    if (::poll(&p, 1, 3000) <= 0) return {};
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class ConnectionGuardTest : public test::KelvoxTest {
protected:
    // The task queue, keep-alive count, pre-routing guard, error handlers and all routes are set
    // before srv.start() begins serving.
    void SetUp() override {
        KelvoxTest::SetUp();
        httplib::Server& server = srv.server();
        // httplib builds the server's task queue through this hook; here it is a WorkerPool of 4
        // threads growing to kMaxThreads.
        server.new_task_queue = [] { return new WorkerPool(4, WorkerPool::kMaxThreads); };
        // Up to 100 requests on one kept connection, enough for the single-connection sequence in
        // the whole-reply test.
        server.set_keep_alive_max_count(100);
        installPreRoutingHandler(server, &srv.keyManager, "127.0.0.1");
        installErrorHandlers(server);
        // handled counts requests that reached a route; the refusal tests expect it to stay 0.
        auto echo = [this](const httplib::Request& req, httplib::Response& res) {
            ++handled;
            sendJson(res, json{{"bytes", req.body.size()}});
        };
        server.Post("/api/echo", echo);
        server.Get("/api/echo", echo);
        // Holds its connection until the test lets go.
        server.Get("/api/hold", [this](const httplib::Request&, httplib::Response& res) {
            while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sendJson(res, json{{"held", true}});
        });
        server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("0123456789", "text/plain");
        });
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(bigBody(), "application/octet-stream");
        });
        server.Get("/static", [](const httplib::Request&, httplib::Response& res) {
            static const std::string bytes = "from a provider";
            // Served through a content provider instead of set_content, so the whole-reply test
            // also covers the streamed path.
            res.set_content_provider(bytes.size(), "text/plain",
                                     [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(bytes.data() + offset, length);
                                     });
        });
        srv.start();
    }
    void TearDown() override {
        // Releasing /api/hold lets any blocked handler thread finish before teardown. Scale 0
        // undoes the deadline speed-up of the slow-head test.
        released = true;
        setLoopTimeScaleForTesting(0);
        KelvoxTest::TearDown();
    }

    // The raw reply to one request sent whole on a fresh connection.
    std::string exchange(const std::string& request) {
        // Each exchange uses a fresh connection and reads until the server closes or 3 s pass, so
        // requests meant to end promptly send Connection: close.
        const int fd = connectFrom(srv.port());
        EXPECT_GE(fd, 0);
        sendAll(fd, request);
        std::string reply = readUntilClosed(fd, std::chrono::seconds(3));
        ::close(fd);
        return reply;
    }

    std::atomic<int> handled{0};
    std::atomic<bool> released{false};
    test::RouteTestServer srv;
};

// A request head with Host, any extra header lines and the closing blank line; the caller appends
// any body.
std::string head(const std::string& method, const std::string& path, const std::string& extra = {}) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST_F(ConnectionGuardTest, RefusedHeadsAreAnsweredBeforeAnyBodyIsRead) {
    // Each declares a body that is never sent. The cases cover oversized lengths past the 10 MB
    // limit, and 60000000 past the upload's 50MB. They also cover a body on GET, two
    // Content-Length headers, a length together with chunked, and a negative length.
    const struct {
        std::string request;  // no body is ever sent
        const char* statusLine;
        const char* error;
    } cases[] = {
        {head("POST", "/api/echo", "Content-Length: 10737418240\r\n"), "HTTP/1.1 413",
         "request body too large (max 10 MB)"},
        {head("POST", "/api/upload", "Content-Length: 60000000\r\n"), "HTTP/1.1 413", "file too large (max 50MB)"},
        {head("POST", "/anything/else", "Content-Length: 20000000\r\n"), "HTTP/1.1 413",
         "request body too large (max 10 MB)"},
        {head("GET", "/api/echo", "Content-Length: 5\r\n"), "HTTP/1.1 400", "a GET request carries no body"},
        {head("GET", "/api/echo", "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 400",
         "a GET request carries no body"},
        {head("POST", "/api/echo", "Content-Length: 5\r\nContent-Length: 6\r\n"), "HTTP/1.1 400",
         "more than one Content-Length header"},
        {head("POST", "/api/echo", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), "HTTP/1.1 400",
         "Content-Length and Transfer-Encoding together are not accepted"},
        {head("POST", "/api/echo", "Content-Length: -1\r\n"), "HTTP/1.1 400", "invalid Content-Length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto started = Clock::now();
        const std::string reply = exchange(c.request);
        // Answered and closed at once, though the declared body never came.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_NE(reply.find(dumpJson(json{{"error", c.error}})), std::string::npos) << reply;
    }
    // No route ran for any refused head.
    EXPECT_EQ(handled.load(), 0);

    // Within the limits a body is read as ever, declared or chunked.
    EXPECT_NE(exchange(head("POST", "/api/echo", "Content-Length: 5\r\nConnection: close\r\n") + "hello")
                  .find(R"({"bytes":5})"),
              std::string::npos);
    EXPECT_NE(exchange(head("POST", "/api/echo", "Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                       "5\r\nhello\r\n0\r\n\r\n")
                  .find(R"({"bytes":5})"),
              std::string::npos);
    // Only the two accepted bodies reached the echo route.
    EXPECT_EQ(handled.load(), 2);
}

TEST_F(ConnectionGuardTest, ChunkedBodyPastTheLimitEndsTheConnection) {
    const int fd = connectFrom(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head("POST", "/api/echo", "Transfer-Encoding: chunked\r\n")));
    // "100000" is the chunk size in hex, that is 0x100000 = 1048576 bytes of 'x'.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";  // 1 MiB a chunk
    std::size_t sent = 0;
    while (sent < 3 * kRequestBodyLimit && sendAll(fd, chunk)) sent += 0x100000;
    const std::string reply = readUntilClosed(fd, std::chrono::seconds(5));
    ::close(fd);
    // Reaching 3 × kRequestBodyLimit would mean the server kept reading; a smaller total shows it
    // closed first.
    EXPECT_LT(sent, 3 * kRequestBodyLimit);  // the server stopped reading and closed
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(handled.load(), 0);
}

// A single range gets 206 with that slice. Several ranges, even overlapping repeats, get a 200
// with the whole body instead of a multipart reply.
TEST_F(ConnectionGuardTest, ManyRangesAreServedWholeAndOneRangeAsAPart) {
    const struct {
        const char* range;
        const char* statusLine;
        const char* body;
    } cases[] = {
        {"bytes=0-3", "HTTP/1.1 206", "0123"},
        {"bytes=0-,0-,0-,0-", "HTTP/1.1 200", "0123456789"},
        {"bytes=0-1, 4-5", "HTTP/1.1 200", "0123456789"},
    };
    for (const auto& c : cases) {
        const std::string reply =
            exchange(head("GET", "/file", std::string("Range: ") + c.range + "\r\nConnection: close\r\n"));
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << c.range << "\n" << reply;
        const auto bodyStart = reply.find("\r\n\r\n");
        ASSERT_NE(bodyStart, std::string::npos) << reply;
        EXPECT_EQ(reply.substr(bodyStart + 4), c.body) << c.range;
    }
}

TEST_F(ConnectionGuardTest, OnePeerHoldsAtMostItsShareOfConnections) {
    std::vector<int> held;
    for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) {
        const int fd = connectFrom(srv.port(), "127.0.0.2");
        ASSERT_GE(fd, 0);
        sendAll(fd, head("GET", "/api/hold"));  // answered only when the test lets go
        held.push_back(fd);
    }
    auto& guarded = static_cast<GuardedHttpServer&>(srv.server());
    ASSERT_TRUE(test::waitUntil(
        [&] { return guarded.openConnections("127.0.0.2") == kMaxConnectionsPerPeer; }, std::chrono::seconds(30)));

    // One connection over the cap is answered with 503 and closed without sending any request.
    const int extra = connectFrom(srv.port(), "127.0.0.2");
    const std::string refused = readUntilClosed(extra, std::chrono::seconds(5));
    ::close(extra);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find(R"({"error":"too many connections from this address"})"), std::string::npos);

    // Another peer is served meanwhile.
    EXPECT_NE(exchange(head("GET", "/api/echo", "Connection: close\r\n")).find("200 OK"), std::string::npos);
    // Releasing the handlers and closing the held sockets must bring the per-peer count back to 0.
    released = true;
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(test::waitUntil([&] { return guarded.openConnections("127.0.0.2") == 0; },
                                std::chrono::seconds(10)));
}

TEST_F(ConnectionGuardTest, AHeadThatTricklesInIsCutAtItsDeadline) {
    setLoopTimeScaleForTesting(50);  // the 10 s deadline becomes 250 ms, its shortest
    const int fd = connectFrom(srv.port());
    ASSERT_GE(fd, 0);
    const auto started = Clock::now();
    // The request line goes first; header lines then trickle in without the blank line that would
    // end the head.
    bool open = sendAll(fd, "GET /api/echo HTTP/1.1\r\n");
    // One header line every 50 ms, each well within the read time-out.
    while (open && Clock::now() - started < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open = sendAll(fd, "X-Slow: 1\r\n");
        // A zero-time poll checks for anything from the server. MSG_PEEK tells a close (recv <= 0)
        // from an answer without consuming it.
        pollfd p{fd, POLLIN, 0};
        if (open && ::poll(&p, 1, 0) > 0) {
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK) <= 0) open = false;
            else break;  // an answer (a 400) ends it too
        }
    }
    ::close(fd);
    // Cut well under 2 s although each line arrived within the read time-out, so the deadline
    // applies to the whole head.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    // The head never completed, so no route ran.
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(ConnectionGuardTest, AReplyLeavesWholeOnAKeptConnection) {
    // Each reply is read with a single read: a head and its small body go out
    // together, and a reply without a body is not held back.
    const struct {
        std::string request;
        const char* statusLine;
        std::string ending;  // what the reply ends with
    } cases[] = {
        {head("GET", "/file"), "HTTP/1.1 200", "\r\n\r\n0123456789"},
        {head("HEAD", "/file"), "HTTP/1.1 200", "\r\n\r\n"},  // a body left behind fails the next case
        {head("GET", "/api/echo"), "HTTP/1.1 200", "\r\n\r\n{\"bytes\":0}"},
        {head("GET", "/static"), "HTTP/1.1 200", "\r\n\r\nfrom a provider"},
        {head("GET", "/file", "Range: bytes=0-3\r\n"), "HTTP/1.1 206", "\r\n\r\n0123"},
        {head("OPTIONS", "/api/echo"), "HTTP/1.1 204", "\r\n\r\n"},
        {head("GET", "/file", "Range: bytes=50-60\r\n"), "HTTP/1.1 416", "\r\n\r\n"},
        {head("GET", "/api/missing"), "HTTP/1.1 404", "\r\n\r\n{\"error\":\"not found\"}"},
    };
    // All cases share this one connection in order, so a stray byte left by one reply shows up at
    // the start of the next readOnce.
    const int fd = connectFrom(srv.port());
    ASSERT_GE(fd, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(sendAll(fd, c.request));
        const std::string reply = readOnce(fd);
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply;
        ASSERT_GE(reply.size(), c.ending.size()) << reply;
        EXPECT_EQ(reply.substr(reply.size() - c.ending.size()), c.ending) << reply;
    }

    // A reply larger than the socket takes at once, to a reader that is
    // slow to start, arrives whole and in order, and the connection goes on.
    ASSERT_TRUE(sendAll(fd, head("GET", "/big")));
    // The pause before reading lets the 4 MB reply fill the socket buffer, so the server must
    // finish it across several writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string reply;
    const auto until = Clock::now() + std::chrono::seconds(20);
    std::size_t headEnd = std::string::npos;
    while (Clock::now() < until) {
        std::string piece = readOnce(fd);
        if (piece.empty()) break;
        reply += piece;
        if (headEnd == std::string::npos) headEnd = reply.find("\r\n\r\n");
        // Stops once the bytes after the head reach the big body's size. An empty readOnce (3 s
        // with nothing) also ends the loop.
        if (headEnd != std::string::npos && reply.size() >= headEnd + 4 + bigBody().size()) break;
    }
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u);
    // Compared inside EXPECT_TRUE so a failure prints the received body length instead of 4 MB of
    // text.
    EXPECT_TRUE(reply.substr(headEnd + 4) == bigBody()) << "body of " << reply.size() - headEnd - 4 << " bytes";
    // A last request on the same connection shows it is still usable after the large reply.
    ASSERT_TRUE(sendAll(fd, head("GET", "/file", "Connection: close\r\n")));
    EXPECT_NE(readUntilClosed(fd, std::chrono::seconds(3)).find("0123456789"), std::string::npos);
    ::close(fd);
}

}  // namespace
}  // namespace kelvox
