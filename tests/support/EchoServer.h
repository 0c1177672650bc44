#pragma once
// A loopback HTTP server for the tools that call outside addresses: it
// answers from a queue of scripted replies and records every request as it
// arrived (method, raw target, headers, body). Without a matching reply it
// echoes the request as JSON: {"method", "path", "query", "body"}.
//
// The constructor starts listening on 127.0.0.1 (ephemeral port); the
// destructor stops and joins. All members are thread-safe.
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

struct EchoReply {
    std::string path;  // empty: any path
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;  // e.g. {"Location", "/next"}
};

struct EchoRequest {
    std::string method;
    std::string path;    // decoded path, without the query
    std::string target;  // the request target as sent (path and raw query)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value ("" when absent); `name` matched case-insensitively.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class EchoServer {
public:
    explicit EchoServer(std::vector<EchoReply> replies = {});
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;

    void push(EchoReply reply);
    std::vector<EchoRequest> requests() const;
    // Stops listening and joins. Idempotent.
    void stop();

private:
    void handle(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;  // guards the two lists
    std::vector<EchoReply> replies_;
    std::vector<EchoRequest> requests_;
};

}  // namespace kelvox::test
