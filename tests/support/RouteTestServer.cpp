#include "support/RouteTestServer.h"

#include <gtest/gtest.h>

#include "support/LoopbackListen.h"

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
    port_ = listenOnLoopback(server_, thread_, "RouteTestServer");
    actualPort = port_;
}

std::unique_ptr<httplib::Client> RouteTestServer::client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(30, 0);
    c->set_connection_timeout(5, 0);
    return c;
}

}  // namespace kelvox::test
