#pragma once
// The serve-mode server. The serve action builds one HttpServer from the
// server settings and calls start(), which blocks for the server's whole life:
// it opens the main database, loads the saved bearer sessions, has the
// wiring (server/ServeWiring.h) set up what is served, binds a free port (the
// requested one or one of the next 19), announces itself, has the wiring start
// the background components and serves until stop().
//
// start() runs on the caller's thread; requests run on the worker pool, many
// at once. stop() may be called from any thread (a signal watch), also before
// the server listens. Route files never see this object: each gets a
// ServerContext pointing into it.
#include <atomic>
#include <memory>
#include <string>

#include "security/MasterKeyManager.h"
#include "server/ServerContext.h"

namespace kelvox {

struct ServerState;

class HttpServer {
public:
    explicit HttpServer(ServeConfig config);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Sets up and serves; returns once serving has ended. False, after an
    // "Error: ..." line on standard error naming the cause, when the server
    // could not start (database, bind); true after an orderly stop.
    bool start();
    // Ends serving: open streams are told to end, the listening socket is
    // closed and start() returns once the workers are done. Idempotent.
    void stop();

    // The port bound (0 until start() chose it).
    int actualPort() const { return actualPort_.load(); }
    ServerContext context();

private:
    bool bindPort();
    void announce(int requestedPort);

    std::unique_ptr<ServerState> state_;
    LiveServeConfig config_;
    MasterKeyManager keyManager_;
    std::atomic<int> actualPort_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> inListen_{false};
};

}  // namespace kelvox
