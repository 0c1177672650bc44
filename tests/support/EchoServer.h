#pragma once
// A loopback HTTP server (127.0.0.1, ephemeral port) standing in for the web
// pages and outside REST APIs that tools call. Every request is recorded.
// A path given a scripted page answers with it (any method, every time, until
// replaced); any other path answers 200 with a JSON echo of the request:
//   {"method": "GET", "path": "/p", "query": "a=1&b=2",
//    "headers": {"lower-case-name": "value", ...}, "body": "..."}
// The constructor starts listening; the destructor (or stop()) joins the
// server threads. All members are thread-safe.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kelvox::test {

struct EchoPage {
    int status = 200;
    std::string body;
    std::string contentType = "text/html; charset=utf-8";
    std::map<std::string, std::string> headers;  // extra reply headers, e.g. Location
};

struct EchoRequest {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // the raw text after "?", empty when none
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value ("" when absent); `name` is matched case-insensitively.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    // baseUrl() + path
    std::string url(const std::string& path) const;

    // Answers every request for `path` with `page` from now on.
    void setPage(const std::string& path, EchoPage page);
    // A page of `status` with `body` (text/html).
    void setPage(const std::string& path, int status, std::string body);
    // Answers `path` with a redirect to `location` (an address or a path).
    void setRedirect(const std::string& path, const std::string& location, int status = 302);

    std::vector<EchoRequest> requests() const;
    // Requests recorded for `path`.
    std::vector<EchoRequest> requestsFor(const std::string& path) const;
    // Waits until at least `count` requests were recorded; false on time-out.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Stops listening and joins. Idempotent.
    void stop();

private:
    void handle(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::map<std::string, EchoPage> pages_;
    std::vector<EchoRequest> requests_;
};

}  // namespace kelvox::test
