#pragma once
// One blocking HTTP request over libcurl, for the simple (non-streamed) calls
// of the model-list fetch and the tools, and the process-wide pool of curl
// handles that lets requests reuse open connections. Never throws; any thread
// may call it. Handles come from newCurlHandle() (core/Endpoints.h), which
// initialises libcurl once and applies applyCurlSafety().
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef void CURL;

namespace kelvox {

struct HttpResult {
    std::string body;         // every byte received (up to the body limit), also on failure
    std::int64_t status = 0;  // HTTP status; 0 when the transfer did not complete
    std::string error;        // curl's reason (or the body limit) when the transfer did not complete
    bool cut = false;         // HttpRequest::keepCutBody: the body was ended at maxBodyBytes

    bool transferred() const { return status != 0; }
    bool ok() const { return status >= 200 && status < 300; }
};

// Default for HttpRequest::maxBodyBytes.
constexpr std::size_t kHttpMaxBodyBytes = 64u << 20;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when not empty or when method is POST
    std::int64_t timeoutSeconds = 30;  // whole transfer
    bool followRedirects = true;
    // A longer answer fails the transfer (status 0, `error` says so).
    std::size_t maxBodyBytes = kHttpMaxBodyBytes;
    // With this set, a longer answer is not a failure: the transfer ends at
    // maxBodyBytes and answers with its status, the body cut there and `cut` set.
    bool keepCutBody = false;
    // Run on a pooled handle (PooledCurl) so the connection stays open for
    // the next request to the same host.
    bool reuseConnection = false;
};

HttpResult httpRequest(const HttpRequest& request);
// GET with an optional bearer token; 30 s for the whole transfer.
HttpResult httpGet(const std::string& url, const std::string& bearerToken, std::int64_t timeoutSeconds = 30);
// POST of a JSON body with an optional bearer key.
HttpResult httpPostJson(const std::string& url, const std::string& body, const std::string& bearerToken,
                        std::int64_t timeoutSeconds);
// "Authorization: Bearer <token>" or nothing for an empty token.
void addBearer(std::vector<std::string>& headers, const std::string& token);

// A curl easy handle borrowed from the process-wide pool, with
// applyCurlSafety() applied and no other option set. Requests made one after
// the other take the same handle and so reuse its open connections and TLS
// sessions; requests running at the same time each hold their own handle. The
// lease owns the handle until it ends; then the handle's options are reset
// (connections, TLS sessions and DNS cache stay) and it goes back to the pool.
// Any thread may take a lease; a lease is used by one thread at a time.
class PooledCurl {
public:
    PooledCurl();
    ~PooledCurl();
    PooledCurl(const PooledCurl&) = delete;
    PooledCurl& operator=(const PooledCurl&) = delete;

    // Null when no handle could be created.
    CURL* get() const { return handle_; }

private:
    CURL* handle_;
};

// Closes the pooled handles not in use now, and with them their connections.
// Handles in use are not touched. Tests call it before stopping a server that
// the process may still hold idle connections to.
void closeIdleHttpConnections();

}  // namespace kelvox
