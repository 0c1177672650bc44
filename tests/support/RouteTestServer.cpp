/*
 * Implements the route-test fixture. The constructor installs the error handlers on the guarded
 * server. Routes are then registered with a ServerContext whose pointers refer to this object's
 * public members, and start() binds a loopback port and serves on thread_. Each request helper
 * builds a fresh client, adds a bearer header when a token is given, and passes the result through
 * wrap(). wrap() records a test failure when no response came back, then converts the result.
 */
#include "support/RouteTestServer.h"

#include <gtest/gtest.h>

#include "server/RequestPipeline.h"
#include "support/LoopbackListen.h"

namespace kelvox::test {

namespace {

httplib::Headers authHeaders(const std::string& token) {
    httplib::Headers h;
    // An empty token sends no Authorization header at all, so a test can call a route
    // unauthenticated.
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
}

Reply wrap(const httplib::Result& result) {
    EXPECT_TRUE(result) << "request failed: " << httplib::to_string(result.error());
    return reply(result);
}

}  // namespace

RouteTestServer::RouteTestServer(ServeConfig cfg) : config(std::move(cfg)) {
    installErrorHandlers(server_);
}

RouteTestServer::RouteTestServer(const RegisterRoutes& registerRoutes, ServeConfig cfg)
    : RouteTestServer(std::move(cfg)) {
    // The context points into this object, so what the routes hold from it is valid only while the
    // fixture lives.
    registerRoutes(server_, context());
    start();
}

RouteTestServer::~RouteTestServer() {
    // stop() comes before join because the accept loop runs until stopped; joining first would
    // wait forever.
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
    // actualPort is the copy that routes read through the context; it stays 0 until start().
    actualPort = port_;
}

std::unique_ptr<httplib::Client> RouteTestServer::client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(30, 0);
    c->set_connection_timeout(5, 0);
    return c;
}

Reply RouteTestServer::get(const std::string& path, const std::string& token) {
    return wrap(client()->Get(path, authHeaders(token)));
}

Reply RouteTestServer::del(const std::string& path, const std::string& token) {
    return wrap(client()->Delete(path, authHeaders(token)));
}

Reply RouteTestServer::post(const std::string& path, const json& body, const std::string& token) {
    return postRaw(path, dumpJson(body), token);
}

Reply RouteTestServer::postRaw(const std::string& path, const std::string& body, const std::string& token) {
    return wrap(client()->Post(path, authHeaders(token), body, "application/json"));
}

Reply RouteTestServer::put(const std::string& path, const json& body, const std::string& token) {
    return putRaw(path, dumpJson(body), token);
}

Reply RouteTestServer::putRaw(const std::string& path, const std::string& body, const std::string& token) {
    return wrap(client()->Put(path, authHeaders(token), body, "application/json"));
}

Reply RouteTestServer::send(const std::string& method, const std::string& path, const std::string& body,
                            const std::string& token) {
    if (method == "GET") return get(path, token);
    // This DELETE carries the body, unlike del(), which sends none.
    if (method == "DELETE") return wrap(client()->Delete(path, authHeaders(token), body, "application/json"));
    if (method == "PUT") return putRaw(path, body, token);
    // Any other method, PATCH included, goes out as POST.
    return postRaw(path, body, token);
}

}  // namespace kelvox::test
