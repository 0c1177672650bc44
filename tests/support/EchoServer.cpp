#include "support/EchoServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/HttpClient.h"

namespace kelvox::test {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The raw query text of a request target ("/p?a=1" -> "a=1").
std::string rawQuery(const std::string& target) {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

}  // namespace

std::string EchoRequest::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool EchoRequest::hasHeader(const std::string& name) const {
    return headers.count(lower(name)) > 0;
}

EchoServer::EchoServer() : server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    const char* any = R"(/.*)";
    server_->Get(any, handler);
    server_->Post(any, handler);
    server_->Put(any, handler);
    server_->Patch(any, handler);
    server_->Delete(any, handler);
    server_->Options(any, handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("echo server: cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("echo server: the accept loop did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

EchoServer::~EchoServer() {
    stop();
}

void EchoServer::stop() {
    // Idle pooled connections of this process would hold server threads.
    kelvox::closeIdleHttpConnections();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string EchoServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string EchoServer::url(const std::string& path) const {
    return baseUrl() + path;
}

void EchoServer::setPage(const std::string& path, EchoPage page) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = std::move(page);
}

void EchoServer::setPage(const std::string& path, int status, std::string body) {
    EchoPage page;
    page.status = status;
    page.body = std::move(body);
    setPage(path, std::move(page));
}

void EchoServer::setRedirect(const std::string& path, const std::string& location, int status) {
    EchoPage page;
    page.status = status;
    page.headers["Location"] = location;
    setPage(path, std::move(page));
}

std::vector<EchoRequest> EchoServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<EchoRequest> EchoServer::requestsFor(const std::string& path) const {
    std::vector<EchoRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

bool EchoServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void EchoServer::handle(const httplib::Request& req, httplib::Response& res) {
    EchoRequest recorded{req.method, req.path, rawQuery(req.target), {}, req.body};
    for (const auto& [name, value] : req.headers) recorded.headers[lower(name)] = value;
    std::optional<EchoPage> page;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(recorded);
        auto it = pages_.find(req.path);
        if (it != pages_.end()) page = it->second;
    }
    changed_.notify_all();

    if (!page) {
        nlohmann::json echo = {{"method", recorded.method},
                               {"path", recorded.path},
                               {"query", recorded.query},
                               {"headers", recorded.headers},
                               {"body", recorded.body}};
        res.status = 200;
        res.set_content(echo.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
        return;
    }
    res.status = page->status;
    for (const auto& [name, value] : page->headers) res.set_header(name, value);
    res.set_content(page->body, page->contentType);
}

}  // namespace kelvox::test
