#pragma once
// Outgoing HTTP over libcurl: one blocking request for the simple calls
// (httpRequest), one streamed request for everything that reads an answer as
// it arrives or must be cancellable (httpStream: the model client, media
// downloads, call_api, and the clients of remote platforms and peers), and the
// process-wide pool of curl handles that lets requests reuse open
// connections. Never throws; any thread may call it. Handles come from
// newCurlHandle() (core/Endpoints.h), which initialises libcurl once and
// applies applyCurlSafety(): only http and https, TLS verification on.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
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
// ---- The streamed request ----------------------------------------------------

// Thrown by an httpStream callback to end the transfer with exactly this
// message as the result's error (a limit the caller's parser went past). Any
// other exception from a callback ends it with "Stream callback failed: <what>".
struct HttpStreamStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HttpStreamRequest {
    std::string method = "GET";
    std::string url;                   // http:// or https:// only
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when not empty or when method is POST
    // The whole transfer, redirects included; 0: no limit.
    std::chrono::milliseconds timeout{0};
    // Opening each connection; 0: curl's own limit.
    std::chrono::milliseconds connectTimeout{0};
    // No byte for this long ends the transfer ("Stream stalled: no data for N s").
    std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
    // Set (by any thread) to end the transfer soon, within about a second.
    const std::atomic<bool>* cancel = nullptr;
    // The same for a caller with a condition rather than a flag: asked on the
    // calling thread at every piece received and about once a second between.
    std::function<bool()> cancelWhen;
    // Redirects followed before the answer is taken as it is; 0 follows none
    // (a 3xx is then the answer). Every hop must be http or https. A 303, or
    // a 301/302 to a POST, continues as a GET without body. On a hop to
    // another origin the Authorization and Cookie headers are dropped.
    int maxRedirects = 5;
    // When set, a redirect it refuses is not followed: the 3xx is the answer.
    std::function<bool(const std::string& nextUrl)> redirectAllowed;
    // Where a 2xx body goes: `onLine` gets it split at LF (the LF dropped; a
    // last line without LF follows at a clean end), else `onData` gets the
    // bytes as they come, else it is collected into the result's body.
    std::function<void(std::string_view line)> onLine;
    std::function<void(std::string_view bytes)> onData;
    std::size_t maxLineBytes = 32u << 20;          // a longer line fails the transfer
    std::size_t maxBodyBytes = kHttpMaxBodyBytes;  // 2xx bytes in all; more fail the transfer
    std::size_t maxErrorBodyBytes = 64u << 10;     // bytes of a non-2xx answer kept (rest dropped)
    // Run on a pooled handle (PooledCurl), so the connection stays open.
    bool reuseConnection = true;
};

struct HttpStreamResult {
    std::int64_t status = 0;  // the final answer's status; 0 when none came
    std::string body;         // the collected 2xx body, or the start of a non-2xx one
    std::string url;          // the address that gave the final answer
    std::string contentType;  // the final answer's Content-Type; empty when none
    // Empty when a 2xx answer arrived whole. Else the reason: "Cancelled",
    // "Stream stalled: no data for N s", "HTTP <status>: <detail of the
    // body>", a limit, a refused address, or curl's text.
    std::string error;
    bool cancelled = false;
    bool idleTimedOut = false;
    // The final answer arrived whole, whatever its status: `status` and
    // `body` are then the answer (a non-2xx one also sets `error`).
    bool answered = false;

    bool ok() const { return error.empty(); }
};

HttpStreamResult httpStream(const HttpStreamRequest& request);

// The readable part of an error answer: the error message when the body is a
// JSON error object ({"error": "..."} or {"error": {"message": "..."}}), else
// the start of the body (500 bytes, trimmed), as valid UTF-8.
std::string httpErrorDetail(const std::string& body);

// "scheme://host:port" of an absolute http or https address, in lower case
// and with the scheme's default port filled in, so two addresses share an
// origin exactly when these are equal; empty for anything else.
std::string urlOrigin(const std::string& url);

// "Authorization: Bearer <token>" or nothing for an empty token.
void addBearer(std::vector<std::string>& headers, const std::string& token);
// `text` with every byte but ASCII letters, digits and "-._~" written as
// "%XX" (upper-case hex): safe as one path segment or query value.
std::string percentEncode(std::string_view text);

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
