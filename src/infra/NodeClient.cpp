/*
 * Builds and runs the HTTP requests to one peer node. baseUrl() turns the stored domain or ip and
 * port into an origin, nodeRequest() gives each call its time limit, same-origin redirect rule and
 * a fresh connection, and get()/post() add the bearer token and run through plainCall(). The proxy
 * helpers turn those results into JSON or raw bytes, checkHealth() classifies a GET of
 * /api/health, and proxyChatStream() hands a chat reply to callbacks as it arrives. Nothing is
 * kept between calls beyond the copied node record.
 */
#include "infra/NodeClient.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <vector>

#include "core/HttpClient.h"
#include "core/Json.h"
#include "core/StopToken.h"

namespace kelvox {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;

// Widens to 64 bits before multiplying, so a large second count cannot overflow int; 300 s becomes
// 300000 ms before scaling.
std::chrono::milliseconds scaledSeconds(int seconds) {
    return scaledInterval(std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000));
}

// A request to the node: redirects followed while they stay on the node's
// origin, one time limit for all of them, on a connection of its own.
HttpStreamRequest nodeRequest(const std::string& method, const std::string& url, int timeoutSeconds) {
    HttpStreamRequest request;
    request.method = method;
    request.url = url;
    request.timeout = scaledSeconds(timeoutSeconds);
    request.idleTimeout = std::chrono::milliseconds(0);
    request.maxRedirects = kMaxRedirects;
    // The origin is computed once from the first URL and captured by value. An empty origin
    // refuses every redirect, and a target is allowed only when its origin string is identical.
    request.redirectAllowed = [origin = urlOrigin(url)](const std::string& next) {
        return !origin.empty() && urlOrigin(next) == origin;
    };
    request.reuseConnection = false;
    return request;
}

// A plain call: the whole answer, whatever its status, or status 0.
NodeHttpResult plainCall(HttpStreamRequest request, const std::string& path) {
    // Only plain calls set a separate connect limit; the chat stream sets none.
    request.connectTimeout = scaledSeconds(NodeClient::kConnectTimeoutSeconds);
    request.maxErrorBodyBytes = kHttpMaxBodyBytes;
    HttpStreamResult result = httpStream(request);
    // No HTTP status arrived: the bytes collected so far are kept, the content type is dropped,
    // and the log line carries only method, path and error, never the headers with the token.
    if (!result.answered) {
        spdlog::debug("NodeClient {} {} failed: {}", request.method, path, result.error);
        return NodeHttpResult{0, std::move(result.body), {}};
    }
    return NodeHttpResult{result.status, std::move(result.body), std::move(result.contentType)};
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

json mapJson(const NodeHttpResult& r) {
    // Only 2xx bodies are parsed; every other status becomes an error object, e.g. {"error":"HTTP
    // 404"}, or {"error":"HTTP 0"} for a failed transfer.
    if (r.status >= 200 && r.status < 300) {
        json parsed = parseJsonOrDiscarded(r.body);
        if (parsed.is_discarded()) return json{{"error", "invalid JSON"}};
        return parsed;
    }
    return json{{"error", "HTTP " + std::to_string(r.status)}};
}

}  // namespace

std::string NodeClient::baseUrl() const {
    std::string host = node_.domain.empty() ? node_.ip : node_.domain;
    std::string scheme;
    if (startsWith(host, "https://")) {
        scheme = "https";
        host.erase(0, 8);
    } else if (startsWith(host, "http://")) {
        scheme = "http";
        host.erase(0, 7);
    }
    if (auto slash = host.find('/'); slash != std::string::npos) host.erase(slash);
    if (scheme.empty()) scheme = node_.port == 443 ? "https" : "http";
    std::string url = scheme + "://" + host;
    if (!((scheme == "http" && node_.port == 80) || (scheme == "https" && node_.port == 443)))
        url += ":" + std::to_string(node_.port);
    return url;
}

NodeHttpResult NodeClient::get(const std::string& path, int timeoutSeconds) const {
    HttpStreamRequest request = nodeRequest("GET", baseUrl() + path, timeoutSeconds);
    addBearer(request.headers, node_.auth_token);
    return plainCall(std::move(request), path);
}

NodeHttpResult NodeClient::post(const std::string& path, const std::string& body, int timeoutSeconds) const {
    HttpStreamRequest request = nodeRequest("POST", baseUrl() + path, timeoutSeconds);
    request.body = body;
    request.headers.push_back("Content-Type: application/json");
    addBearer(request.headers, node_.auth_token);
    return plainCall(std::move(request), path);
}

NodeHealthResult NodeClient::checkHealth() const {
    NodeHealthResult result;
    const auto start = Clock::now();
    // The timer spans the whole get(), so a failed or timed-out attempt still reports its elapsed
    // time.
    const NodeHttpResult reply = get("/api/health", kHealthTimeoutSeconds);
    result.latency_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (reply.status == 0) {
        result.status = "unreachable";
        return result;
    }
    result.reachable = true;
    // 401 is tested before the 2xx range so it gets its own status instead of "http_401"; others
    // give e.g. "http_503".
    if (reply.status == 401) {
        result.auth_ok = false;
        result.status = "auth_failed";
        return result;
    }
    if (reply.status < 200 || reply.status > 299) {
        result.status = "http_" + std::to_string(reply.status);
        return result;
    }
    const json parsed = parseJsonOrDiscarded(reply.body);
    if (parsed.is_discarded()) {
        result.status = "invalid_response";
        return result;
    }
    // find() is only used on an object; other JSON (an array, a number) maps to end() and, like a
    // missing or non-"ok" status, gives "not_kelvox".
    const auto ok = parsed.is_object() ? parsed.find("status") : parsed.end();
    if (!parsed.is_object() || ok == parsed.end() || !ok->is_string() || ok->get<std::string>() != "ok") {
        result.status = "not_kelvox";
        return result;
    }
    // healthy is set before version and workspace are read, so it stays true even if one of them
    // then sets "invalid_response".
    result.healthy = true;
    // Version, then workspace: a present value that is not text stops the
    // reading there.
    for (auto [key, field] :
         {std::pair{"version", &result.version}, std::pair{"workspace", &result.workspace}}) {
        const auto it = parsed.find(key);
        if (it == parsed.end()) continue;
        if (!it->is_string()) {
            result.status = "invalid_response";
            return result;
        }
        *field = it->get<std::string>();
    }
    return result;
}

json NodeClient::proxyGet(const std::string& path) const {
    return mapJson(get(path, kGetTimeoutSeconds));
}

json NodeClient::proxyPost(const std::string& path, const json& body) const {
    return mapJson(post(path, dumpJson(body), kPostTimeoutSeconds));
}

std::string NodeClient::proxyRawGet(const std::string& path, std::string& contentType) const {
    NodeHttpResult r = get(path, kGetTimeoutSeconds);
    contentType = r.content_type;
    return std::move(r.body);
}

bool NodeClient::proxyChatStream(const std::string& message, const std::string& model,
                                 const std::string& session, std::function<void(std::string)> onChunk,
                                 const std::atomic<bool>* abortFlag) const {
    std::function<bool()> check;
    // A null flag leaves check empty, so the other overload gets no abort test.
    if (abortFlag != nullptr) check = [abortFlag] { return abortFlag->load(); };
    return proxyChatStream(message, model, session, std::move(onChunk), std::move(check));
}

bool NodeClient::proxyChatStream(const std::string& message, const std::string& model,
                                 const std::string& session, std::function<void(std::string)> onChunk,
                                 std::function<bool()> shouldAbort) const {
    json body{{"message", message}, {"model", model}};
    if (!session.empty()) body["session"] = session;
    HttpStreamRequest request = nodeRequest("POST", baseUrl() + "/api/chat", kChatTimeoutSeconds);
    request.body = dumpJson(body);
    request.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
    addBearer(request.headers, node_.auth_token);
    // Capturing onChunk by reference holds because httpStream() returns before this function does;
    // each piece is copied into its own string.
    request.onData = [&onChunk](std::string_view piece) { onChunk(std::string(piece)); };
    // A streamed 2xx has no size cap; only the 300 s limit or an abort ends a long one.
    request.maxBodyBytes = std::numeric_limits<std::size_t>::max();
    request.cancelWhen = std::move(shouldAbort);
    HttpStreamResult result = httpStream(request);
    // A 2xx went piece by piece; an error answer, or a redirect that was not
    // followed, comes whole at its end.
    if (!result.body.empty()) onChunk(std::move(result.body));
    // Success needs an answer and a 2xx; pieces already given to onChunk stay delivered when this
    // returns false.
    return result.answered && result.ok();
}

}  // namespace kelvox
