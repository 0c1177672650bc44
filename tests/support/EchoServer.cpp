/*
 * A loopback HTTP server for tests that records every request and answers with the first queued
 * reply whose path matches, where an empty reply path matches any path. With no matching reply, it
 * echoes the method, path, query and body as JSON. The constructor serves every path on a thread
 * started by listenOnLoopback, which yields the port that baseUrl reports. stop, also run by the
 * destructor, closes idle client connections, stops the server and joins the thread. push and
 * requests share the reply queue and request log with handle under one mutex.
 */
#include "support/EchoServer.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/HttpClient.h"
#include "core/Text.h"
#include "support/LoopbackListen.h"

namespace kelvox::test {

namespace {

}  // namespace

std::string EchoRequest::header(const std::string& name) const {
    // Names are stored lowercased, so lookup ignores letter case; a missing header gives an empty
    // string, and hasHeader tells that apart from an empty value.
    auto it = headers.find(asciiLower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool EchoRequest::hasHeader(const std::string& name) const {
    return headers.count(asciiLower(name)) > 0;
}

EchoServer::EchoServer(std::vector<EchoReply> replies)
    : server_(std::make_unique<httplib::Server>()), replies_(std::move(replies)) {
    server_->set_keep_alive_timeout(1);
    routeEveryPath(*server_, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = listenOnLoopback(*server_, thread_, "echo server");
}

EchoServer::~EchoServer() {
    stop();
}

// Both steps are guarded, so the destructor's call after an explicit stop() does not join twice.
void EchoServer::stop() {
    // Drops kept-alive client connections before the server is stopped and its thread joined.
    kelvox::closeIdleHttpConnections();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string EchoServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void EchoServer::push(EchoReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(reply));
}

std::vector<EchoRequest> EchoServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void EchoServer::handle(const httplib::Request& req, httplib::Response& res) {
    EchoRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    // Header names are lowercased; if a header name repeats, the last value seen overwrites the
    // earlier ones.
    for (const auto& [name, value] : req.headers) recorded.headers[asciiLower(name)] = value;
    recorded.body = req.body;

    std::optional<EchoReply> reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every request is logged, including those answered by the echo.
        requests_.push_back(recorded);
        // Replies are taken in push order and erased once used, so each is served only once.
        for (auto it = replies_.begin(); it != replies_.end(); ++it) {
            if (it->path.empty() || it->path == req.path) {
                reply = std::move(*it);
                replies_.erase(it);
                break;
            }
        }
    }
    if (!reply) {
        // For a target of "/v1/x?a=1" the query is "a=1"; without '?' it is empty.
        const auto q = req.target.find('?');
        nlohmann::json echo = {{"method", req.method},
                               {"path", req.path},
                               {"query", q == std::string::npos ? std::string() : req.target.substr(q + 1)},
                               {"body", req.body}};
        res.set_content(echo.dump(), "application/json");
        return;
    }
    // A queued reply is sent as given: status, then headers, then body with its content type.
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    res.set_content(reply->body, reply->contentType);
}

}  // namespace kelvox::test
