/*
 * Runs real HttpServer instances on free loopback ports and checks how they start and stop. At
 * start, custom tool files under the data dir are loaded. A stop() issued from another thread, or
 * before start(), still lets start() return true. A running server keeps connections alive and
 * listens with a deep backlog, which is read from the kernel through a netlink socket-diagnostics
 * dump. The Serving guard, and an inline loop in the first test, run start() on a thread and poll
 * /api/health until it answers 200 or 30 seconds pass; stop() must come before join().
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/Json.h"
#include "server/HttpServer.h"
#include "support/TestEnv.h"
#include "tools/ToolRegistry.h"

namespace kelvox {
namespace {

using test::writeTextFile;

class HttpServerTest : public test::KelvoxTest {
protected:
    // Each test gets a fresh free port and the fixture's workspace, bound only to 127.0.0.1.
    ServeConfig settings() {
        ServeConfig c;
        c.host = "127.0.0.1";
        c.port = test::freeLoopbackPort();
        c.workspace = workspace;
        return c;
    }
};

// The backlog of the TCP socket listening on loopback `port`, as the kernel
// reports it to socket-diagnostics queries; -1 when none was found.
int listenBacklog(int port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 query;
    } request{};
    // The message is one netlink header followed by one inet_diag_req_v2, and NLM_F_DUMP asks for
    // every matching socket rather than one looked up by its id.
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.query.sdiag_family = AF_INET;
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = 1u << 10;  // listening
    int backlog = -1;
    if (::send(fd, &request, sizeof(request), 0) == static_cast<ssize_t>(sizeof(request))) {
        // The buffer is aligned for nlmsghdr so the casts below are valid. A dump can span several
        // recv calls, so reading goes on until NLMSG_DONE or NLMSG_ERROR arrives or recv returns 0
        // or an error.
        alignas(nlmsghdr) char buffer[16384];
        bool done = false;
        while (!done) {
            ssize_t length = ::recv(fd, buffer, sizeof(buffer), 0);
            if (length <= 0) break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // The source port arrives in network byte order, hence ntohs. For a listening
                // socket the kernel reports the configured backlog in idiag_wqueue. If several
                // sockets match, the last one read wins.
                if (ntohs(socket->id.idiag_sport) == port) backlog = static_cast<int>(socket->idiag_wqueue);
            }
        }
    }
    ::close(fd);
    return backlog;
}

// Serves `server` on a thread until the guard goes.
class Serving {
public:
    // Members start in declaration order, so server_, up_ and served_ are set before the thread
    // begins and writes served_.
    explicit Serving(HttpServer& server) : server_(server), thread_([this] { served_ = server_.start(); }) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!up_ && std::chrono::steady_clock::now() < deadline) {
            // actualPort() stays non-positive until the server has bound, so a health request is
            // tried only after that.
            if (server_.actualPort() > 0) {
                httplib::Client client("127.0.0.1", server_.actualPort());
                auto res = client.Get("/api/health");
                up_ = res && res->status == 200;
            }
            if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // stop() must come first: without it start() never returns and the join blocks forever.
    ~Serving() {
        server_.stop();
        thread_.join();
    }
    bool up() const { return up_; }

private:
    HttpServer& server_;
    bool up_ = false;
    bool served_ = false;
    std::thread thread_;
};

// Scans the registry's full tool list for a matching function.name and returns JSON null when
// nothing matches, which the test checks with is_null().
json customTool(const std::string& name) {
    for (const json& tool : ToolRegistry::getAllTools()) {
        if (tool["function"]["name"] == name) return tool;
    }
    return nullptr;
}

TEST_F(HttpServerTest, LoadsCustomToolsWithAScriptBesideThemAndStopsFromAnotherThread) {
    const std::string dir = dataDir() + "/custom_tools";
    // The custom tool files cover several cases: broken JSON, a name that differs from its file
    // name, a full definition with an extra key, a name without the "custom_" prefix, a name with
    // no script, a name holding a path, and a non-.json file.
    writeTextFile(dir + "/a_broken.json", "{not json");
    writeTextFile(dir + "/foo.json", R"({"name":"custom_bar"})");
    writeTextFile(dir + "/custom_bar.py", "print(1)\n");
    writeTextFile(dir + "/full.json",
                  R"({"name":"custom_full","description":"d","parameters":{"type":"object"},"extra":1})");
    writeTextFile(dir + "/custom_full.py", "");
    writeTextFile(dir + "/plain.json", R"({"name":"bar"})");
    writeTextFile(dir + "/bar.py", "");
    writeTextFile(dir + "/noscript.json", R"({"name":"custom_missing"})");
    writeTextFile(dir + "/escape.json", R"({"name":"custom_../x"})");
    writeTextFile(dir + "/custom_txt.txt", R"({"name":"custom_txt"})");
    writeTextFile(dir + "/custom_txt.py", "");

    HttpServer server(settings());
    bool served = false;
    std::thread thread([&] { served = server.start(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
        if (server.actualPort() > 0) {
            httplib::Client client("127.0.0.1", server.actualPort());
            auto res = client.Get("/api/health");
            up = res && res->status == 200;
        }
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(up);
    server.stop();
    thread.join();
    // start() reports true after a clean stop from another thread.
    EXPECT_TRUE(served);

    // custom_bar is loaded from foo.json, so the script is matched to the name inside the file,
    // not to the file name. The missing description and parameters are filled in as "" and {}, and
    // the whole tool is wrapped as type "function".
    EXPECT_EQ(customTool("custom_bar"),
              (json{{"type", "function"},
                    {"function", {{"name", "custom_bar"}, {"description", ""}, {"parameters", json::object()}}}}));
    // The unknown "extra" key is dropped; only name, description and parameters are kept.
    EXPECT_EQ(customTool("custom_full")["function"],
              (json{{"name", "custom_full"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}));
    // In order, these are absent because of a missing "custom_" prefix, no script beside the file,
    // a name holding a path, and a file without a .json extension.
    for (const char* absent : {"bar", "custom_missing", "custom_../x", "custom_txt"})
        EXPECT_TRUE(customTool(absent).is_null()) << absent;
}

TEST_F(HttpServerTest, StopBeforeListeningEndsStartWithoutServing) {
    HttpServer server(settings());
    // A stop() issued before start() must be remembered, so that start() returns at once without
    // listening.
    server.stop();
    bool served = false;
    std::thread thread([&] { served = server.start(); });
    thread.join();  // would hang if start() listened after the stop
    EXPECT_TRUE(served);
}

TEST_F(HttpServerTest, KeepsConnectionsForManyRequestsAndQueuesManyNewOnes) {
    HttpServer server(settings());
    Serving serving(server);
    ASSERT_TRUE(serving.up());
    // Checks that the listen queue holds at least 128 pending connections.
    EXPECT_GE(listenBacklog(server.actualPort()), 128);

    httplib::Client client("127.0.0.1", server.actualPort());
    client.set_keep_alive(true);
    auto res = client.Get("/api/health");
    ASSERT_TRUE(res);
    const std::string keepAlive = res->get_header_value("Keep-Alive");
    const auto max = keepAlive.find("max=");
    ASSERT_NE(max, std::string::npos) << keepAlive;
    // std::stoi reads only the leading digits after "max=", so any trailing ", timeout=..." is
    // ignored; a value of at least 1000 means one connection may carry that many requests.
    EXPECT_GE(std::stoi(keepAlive.substr(max + 4)), 1000) << keepAlive;
}

}  // namespace
}  // namespace kelvox
