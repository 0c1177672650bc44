#pragma once
// The client for another instance of this program (a node): its health
// check, JSON calls, raw page fetches and a streamed chat.
//
// A NodeClient keeps its own copy of the node record and nothing else: every
// call is one blocking transfer (plus same-origin redirects) that it opens and
// closes itself, so any thread may build and use its own client. Failures are
// values (status 0, the health status texts, {"error": ...} objects, false),
// never exceptions. The node's token goes out only as the bearer header of its
// own requests: it is never logged or put in a result.
//
// Redirects are followed up to 5 times, and only to the node's own scheme,
// host and port (a 307 or 308 keeps the method and body; a 303, or a 301 or
// 302 to a POST, continues as a GET); a redirect elsewhere is not followed
// and its 3xx answer is the result. Only http and https, with
// TLS verification on. Every time-out goes through scaledInterval(), so tests
// shorten them with the loop time scale.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/JsonFwd.h"
#include "infra/NodeInfo.h"

namespace kelvox {

struct NodeHttpResult {
    std::int64_t status = 0;   // final HTTP status; 0 when the transfer failed
    std::string body;          // bytes received, also those before a failure
    std::string content_type;  // final Content-Type; empty when none or failed
};

struct NodeHealthResult {
    bool reachable = false;  // the node answered with some HTTP status
    bool healthy = false;    // 2xx with a JSON object whose status is "ok"
    bool auth_ok = true;     // cleared only by a 401
    int latency_ms = -1;     // duration of the attempt, failed ones included
    std::string version;     // from a healthy answer only
    std::string workspace;   // from a healthy answer only
    // Empty after a clean healthy answer; else "unreachable", "auth_failed",
    // "http_<status>", "invalid_response" or "not_kelvox".
    std::string status;
};

class NodeClient {
public:
    // Health check time-out and the plain requests' connection time-out.
    static constexpr int kHealthTimeoutSeconds = 5;
    static constexpr int kConnectTimeoutSeconds = 5;
    static constexpr int kGetTimeoutSeconds = 10;
    static constexpr int kPostTimeoutSeconds = 30;
    static constexpr int kChatTimeoutSeconds = 300;

    explicit NodeClient(const NodeInfo& node) : node_(node) {}

    // scheme://host[:port] from domain (else ip) and port; never ends in "/".
    std::string baseUrl() const;
    std::string authToken() const { return node_.auth_token; }

    // `path` begins with "/" and is appended to the base URL as given.
    NodeHttpResult get(const std::string& path, int timeoutSeconds) const;
    NodeHttpResult post(const std::string& path, const std::string& body, int timeoutSeconds) const;

    // GET /api/health with the 5 s time-out, classified.
    NodeHealthResult checkHealth() const;

    // get(path, 10) as JSON: the parsed 2xx body, {"error":"invalid JSON"}
    // for a 2xx that does not parse, {"error":"HTTP <status>"} otherwise.
    json proxyGet(const std::string& path) const;
    // post(path, compact body, 30), mapped as proxyGet.
    json proxyPost(const std::string& path, const json& body) const;
    // get(path, 10): the body; `contentType` gets the content type.
    std::string proxyRawGet(const std::string& path, std::string& contentType) const;

    // Posts {"message","model"[,"session"]} to the node's /api/chat and hands
    // every piece of a 2xx reply body to `onChunk` as it arrives, unsplit and
    // unjoined, on this thread; an error body (its first 64 KB) follows whole
    // once it has arrived. Ends early once
    // `abortFlag` (may be null; only read) is true. True when the transfer
    // completed with a 2xx; false after a failure, the 300 s limit or an abort.
    bool proxyChatStream(const std::string& message, const std::string& model, const std::string& session,
                         std::function<void(std::string)> onChunk, const std::atomic<bool>* abortFlag) const;
    // The same, ending early once `shouldAbort` (may be empty) answers true;
    // it is asked often while the transfer runs, on this thread.
    bool proxyChatStream(const std::string& message, const std::string& model, const std::string& session,
                         std::function<void(std::string)> onChunk, std::function<bool()> shouldAbort) const;

private:
    NodeInfo node_;
};

}  // namespace kelvox
