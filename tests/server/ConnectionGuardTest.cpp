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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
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
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

class ConnectionGuardTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        httplib::Server& server = srv.server();
        server.new_task_queue = [] { return new WorkerPool(4, WorkerPool::kMaxThreads); };
        installPreRoutingHandler(server, &srv.keyManager, "127.0.0.1");
        installErrorHandlers(server);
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
        srv.start();
    }
    void TearDown() override {
        released = true;
        setLoopTimeScaleForTesting(0);
        KelvoxTest::TearDown();
    }

    // The raw reply to one request sent whole on a fresh connection.
    std::string exchange(const std::string& request) {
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

std::string head(const std::string& method, const std::string& path, const std::string& extra = {}) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST_F(ConnectionGuardTest, RefusedHeadsAreAnsweredBeforeAnyBodyIsRead) {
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
    EXPECT_EQ(handled.load(), 0);

    // Within the limits a body is read as ever, declared or chunked.
    EXPECT_NE(exchange(head("POST", "/api/echo", "Content-Length: 5\r\nConnection: close\r\n") + "hello")
                  .find(R"({"bytes":5})"),
              std::string::npos);
    EXPECT_NE(exchange(head("POST", "/api/echo", "Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                       "5\r\nhello\r\n0\r\n\r\n")
                  .find(R"({"bytes":5})"),
              std::string::npos);
    EXPECT_EQ(handled.load(), 2);
}

TEST_F(ConnectionGuardTest, ChunkedBodyPastTheLimitEndsTheConnection) {
    const int fd = connectFrom(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head("POST", "/api/echo", "Transfer-Encoding: chunked\r\n")));
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";  // 1 MiB a chunk
    std::size_t sent = 0;
    while (sent < 3 * kRequestBodyLimit && sendAll(fd, chunk)) sent += 0x100000;
    const std::string reply = readUntilClosed(fd, std::chrono::seconds(5));
    ::close(fd);
    EXPECT_LT(sent, 3 * kRequestBodyLimit);  // the server stopped reading and closed
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(handled.load(), 0);
}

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

    const int extra = connectFrom(srv.port(), "127.0.0.2");
    const std::string refused = readUntilClosed(extra, std::chrono::seconds(5));
    ::close(extra);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find(R"({"error":"too many connections from this address"})"), std::string::npos);

    // Another peer is served meanwhile.
    EXPECT_NE(exchange(head("GET", "/api/echo", "Connection: close\r\n")).find("200 OK"), std::string::npos);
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
    bool open = sendAll(fd, "GET /api/echo HTTP/1.1\r\n");
    // One header line every 50 ms, each well within the read time-out.
    while (open && Clock::now() - started < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open = sendAll(fd, "X-Slow: 1\r\n");
        pollfd p{fd, POLLIN, 0};
        if (open && ::poll(&p, 1, 0) > 0) {
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK) <= 0) open = false;
            else break;  // an answer (a 400) ends it too
        }
    }
    ::close(fd);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace kelvox
