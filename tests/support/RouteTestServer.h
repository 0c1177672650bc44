#pragma once
// An in-process HTTP server for route tests: it owns everything a
// ServerContext points to, lets a test register route files on it, and serves
// on a free loopback port on its own thread until destroyed.
//
//   RouteTestServer srv;
//   registerAuthRoutes(srv.server(), srv.context());
//   srv.start();
//   auto res = srv.client().Get("/api/auth/status");
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "security/MasterKeyManager.h"
#include "server/ServerContext.h"

namespace kelvox::test {

class RouteTestServer {
public:
    explicit RouteTestServer(ServeConfig config = {});
    ~RouteTestServer();
    RouteTestServer(const RouteTestServer&) = delete;
    RouteTestServer& operator=(const RouteTestServer&) = delete;

    httplib::Server& server() { return server_; }
    ServerContext context();
    // Binds 127.0.0.1 on a free port and serves on a thread; returns once
    // the server accepts connections.
    void start();
    int port() const { return port_; }
    // A client for this server with a 30-second read time-out.
    std::unique_ptr<httplib::Client> client() const;

    LiveServeConfig config;
    MasterKeyManager keyManager;
    std::atomic<bool> chatCancelled{false};
    std::atomic<bool> chatBusy{false};
    std::atomic<std::uint64_t> sessionPromptTokens{0};
    std::atomic<std::uint64_t> sessionCompletionTokens{0};
    std::atomic<int> actualPort{0};
    AskUserState askUser;

private:
    GuardedHttpServer server_;  // the server's own connection layer
    std::thread thread_;
    int port_ = 0;
};

}  // namespace kelvox::test
