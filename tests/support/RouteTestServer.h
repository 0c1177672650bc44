#pragma once
// The route tests' fixture: an in-process HTTP server that owns everything a
// ServerContext points to, with the server's fail-safe installed (so a
// handler's HttpError becomes its reply, as in the real server), serving on a
// free loopback port on its own thread until destroyed, and short request
// helpers. Each helper returns the status, the raw body, the body parsed as
// JSON (null when it is not JSON) and the reply headers; a failed connection
// fails the test.
//
//   RouteTestServer srv(registerAuthRoutes);        // registers and starts
//   Reply r = srv.post("/api/auth/login", json{{"username", "bob"}});
//
// A test that sets up more first (settings, other hooks) uses the second
// form: construct, register on server(), then start().
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/Json.h"
#include "security/MasterKeyManager.h"
#include "server/ConnectionGuard.h"
#include "server/ServerContext.h"
#include "support/TestReply.h"

namespace kelvox::test {

class RouteTestServer {
public:
    using RegisterRoutes = std::function<void(httplib::Server&, ServerContext)>;

    // Registers the routes of `registerRoutes` and starts.
    explicit RouteTestServer(const RegisterRoutes& registerRoutes, ServeConfig config = {});
    // Nothing registered yet; call start() once the routes are.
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

    // Requests with an optional bearer token; JSON bodies go out compact.
    Reply get(const std::string& path, const std::string& token = {});
    Reply del(const std::string& path, const std::string& token = {});
    Reply post(const std::string& path, const json& body, const std::string& token = {});
    Reply postRaw(const std::string& path, const std::string& body, const std::string& token = {});
    Reply put(const std::string& path, const json& body, const std::string& token = {});
    Reply putRaw(const std::string& path, const std::string& body, const std::string& token = {});
    // `method` is GET, POST, PUT or DELETE; the body goes out as it stands.
    Reply send(const std::string& method, const std::string& path, const std::string& body,
               const std::string& token = {});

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
