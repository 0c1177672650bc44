#pragma once
// Starts the real kelvox binary in serve mode for an end-to-end test and
// always stops it again.
//
//   test::ServerLauncher srv({.home = home, .workspace = workspace});
//   ASSERT_TRUE(srv.ready()) << srv.stderrText();
//   auto res = srv.get("/api/health");
//   auto mine = srv.post("/api/things", json{{"a", 1}}, token);
//
// The constructor runs `kelvox serve --host 127.0.0.1 --port <free port>`
// (plus the extra arguments) with HOME set to `home`, the test process's
// environment otherwise (so the fixture's loopback base URLs and unset keys
// apply) and the changes in `env`. It learns the bound port from the banner
// and waits, bounded, until GET /api/health answers 200. Standard output and
// error go to files, readable at any time. The destructor stops the server
// (SIGTERM, then SIGKILL after a bound) and reaps it, also after a failed
// assertion. Use from one thread.
#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestEnv.h"

namespace kelvox::test {

struct ServerOptions {
    std::string home;                                       // HOME of the server (required)
    std::string workspace;                                  // --workspace when not empty
    std::map<std::string, std::optional<std::string>> env;  // further changes: set or unset
    std::vector<std::string> args;                          // extra arguments after "serve"
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a loopback port that was free a moment ago
    std::chrono::milliseconds readyTimeout{60000};
};

class ServerLauncher {
public:
    explicit ServerLauncher(ServerOptions options);
    ~ServerLauncher();
    ServerLauncher(const ServerLauncher&) = delete;
    ServerLauncher& operator=(const ServerLauncher&) = delete;

    // True once /api/health answered; false when the server ended or did not
    // answer within the bound (see stderrText()).
    bool ready() const { return ready_; }
    // The port from the banner (the requested one until the banner is seen).
    int port() const { return port_; }
    int pid() const { return child_.pid(); }
    bool running() const { return child_.running(); }

    // A client for the server, 30-second read time-out.
    std::unique_ptr<httplib::Client> client() const;
    // Requests with "Authorization: Bearer <token>" when `token` is not empty.
    httplib::Result get(const std::string& path, const std::string& token = {},
                        const httplib::Headers& headers = {}) const;
    httplib::Result post(const std::string& path, const nlohmann::json& body, const std::string& token = {},
                         const httplib::Headers& headers = {}) const;
    httplib::Result put(const std::string& path, const nlohmann::json& body, const std::string& token = {}) const;
    httplib::Result del(const std::string& path, const std::string& token = {}) const;

    // Sends `signal` to the server's process group.
    bool signal(int signal) const { return child_.signal(signal); }
    // Waits up to `timeout` for the server to end by itself; its exit status
    // (or 128 + signal), or nullopt while it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // SIGTERM, up to `grace` to end, then SIGKILL; the exit status. Later
    // calls return the same status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(15));

    std::string stdoutText() const;
    std::string stderrText() const;

private:
    bool waitReady(std::chrono::milliseconds timeout);

    std::string dir_;  // holds the captured output
    std::string stdoutPath_;
    std::string stderrPath_;
    ChildProcess child_;
    int port_ = 0;
    std::string connectHost_ = "127.0.0.1";
    bool ready_ = false;
    std::optional<int> exitCode_;
};

}  // namespace kelvox::test
