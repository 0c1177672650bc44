#include "support/RouteTestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace kelvox::test {

RouteTestServer::RouteTestServer(ServeConfig cfg) : config(std::move(cfg)) {}

RouteTestServer::~RouteTestServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

ServerContext RouteTestServer::context() {
    ServerContext ctx;
    ctx.config = &config;
    ctx.keyManager = &keyManager;
    ctx.chatCancelled = &chatCancelled;
    ctx.chatBusy = &chatBusy;
    ctx.sessionPromptTokens = &sessionPromptTokens;
    ctx.sessionCompletionTokens = &sessionCompletionTokens;
    ctx.actualPort = &actualPort;
    ctx.askUser = &askUser;
    return ctx;
}

void RouteTestServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("RouteTestServer: cannot bind a loopback port");
    actualPort = port_;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("RouteTestServer: server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::unique_ptr<httplib::Client> RouteTestServer::client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(30, 0);
    c->set_connection_timeout(5, 0);
    return c;
}

}  // namespace kelvox::test
