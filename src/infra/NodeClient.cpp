#include "infra/NodeClient.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "core/Endpoints.h"
#include "core/HttpClient.h"
#include "core/Json.h"
#include "core/StopToken.h"

namespace kelvox {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;

// One request of a transfer; `onChunk` set makes it a streamed one.
struct Transfer {
    bool post = false;
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connectTimeout{0};  // 0: curl's default
    const std::function<void(std::string)>* onChunk = nullptr;
    const std::function<bool()>* shouldAbort = nullptr;
};

struct Outcome {
    std::int64_t status = 0;  // 0: the transfer failed
    std::string body;         // collected body (a streamed 2xx/4xx/5xx body is not kept)
    std::string contentType;
    std::string redirect;  // Location of a 3xx, resolved
    std::string error;     // curl's reason when status is 0
};

struct WriteState {
    CURL* curl = nullptr;
    Outcome* outcome = nullptr;
    const std::function<void(std::string)>* onChunk = nullptr;
    bool overflow = false;
};

std::size_t writeCb(char* data, std::size_t size, std::size_t count, void* target) {
    auto& state = *static_cast<WriteState*>(target);
    const std::size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &code);
    // A redirect's body is kept aside: it reaches the caller only when the
    // redirect is not followed.
    if (state.onChunk != nullptr && !(code >= 300 && code < 400)) {
        (*state.onChunk)(std::string(data, n));
        return n;
    }
    if (state.outcome->body.size() + n > kHttpMaxBodyBytes) {
        state.overflow = true;
        return 0;
    }
    state.outcome->body.append(data, n);
    return n;
}

int abortCb(void* check, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(check))() ? 1 : 0;
}

// One request, redirects not followed. The one place that runs a transfer.
Outcome runOnce(const Transfer& t) {
    Outcome out;
    CURL* curl = newCurlHandle();
    if (!curl) {
        out.error = "cannot create a transfer";
        return out;
    }
    curl_slist* headers = nullptr;
    for (const std::string& h : t.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
    if (t.post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, t.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    WriteState state{curl, &out, t.onChunk};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeCb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, t.timeout.count())));
    if (t.connectTimeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (t.shouldAbort != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortCb);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::function<bool()>*>(t.shouldAbort));
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        out.status = status;
        const char* type = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.contentType = type;
        const char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            out.redirect = location;
    } else {
        out.error = state.overflow ? "response body too large" : curl_easy_strerror(code);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return out;
}

// scheme, host and port of an absolute URL (the port defaulted by scheme).
std::optional<std::string> originOf(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> origin;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            origin = std::string(scheme) + "://" + host + ":" + port;
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

bool isFollowedRedirect(std::int64_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request and up to 5 redirects to the same origin, within one time-out
// for all of them. A redirect elsewhere ends the walk with its 3xx answer.
Outcome perform(Transfer t) {
    const auto deadline = Clock::now() + t.timeout;
    const std::optional<std::string> origin = originOf(t.url);
    for (int hop = 0;; ++hop) {
        Outcome out = runOnce(t);
        if (!isFollowedRedirect(out.status) || out.redirect.empty() || hop == kMaxRedirects) return out;
        if (!origin || originOf(out.redirect) != origin) return out;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Outcome{0, {}, {}, {}, "timed out while following redirects"};
        t.url = out.redirect;
        t.timeout = left;
    }
}

std::chrono::milliseconds scaledSeconds(int seconds) {
    return scaledInterval(std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000));
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

json mapJson(const NodeHttpResult& r) {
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
    Transfer t;
    t.url = baseUrl() + path;
    addBearer(t.headers, node_.auth_token);
    t.timeout = scaledSeconds(timeoutSeconds);
    t.connectTimeout = scaledSeconds(kConnectTimeoutSeconds);
    Outcome out = perform(std::move(t));
    if (out.status == 0) spdlog::debug("NodeClient GET {} failed: {}", path, out.error);
    return NodeHttpResult{out.status, std::move(out.body), out.status != 0 ? out.contentType : std::string()};
}

NodeHttpResult NodeClient::post(const std::string& path, const std::string& body, int timeoutSeconds) const {
    Transfer t;
    t.post = true;
    t.url = baseUrl() + path;
    t.body = body;
    t.headers.push_back("Content-Type: application/json");
    addBearer(t.headers, node_.auth_token);
    t.timeout = scaledSeconds(timeoutSeconds);
    t.connectTimeout = scaledSeconds(kConnectTimeoutSeconds);
    Outcome out = perform(std::move(t));
    if (out.status == 0) spdlog::debug("NodeClient POST {} failed: {}", path, out.error);
    return NodeHttpResult{out.status, std::move(out.body), out.status != 0 ? out.contentType : std::string()};
}

NodeHealthResult NodeClient::checkHealth() const {
    NodeHealthResult result;
    const auto start = Clock::now();
    const NodeHttpResult reply = get("/api/health", kHealthTimeoutSeconds);
    result.latency_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (reply.status == 0) {
        result.status = "unreachable";
        return result;
    }
    result.reachable = true;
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
    const auto ok = parsed.is_object() ? parsed.find("status") : parsed.end();
    if (!parsed.is_object() || ok == parsed.end() || !ok->is_string() || ok->get<std::string>() != "ok") {
        result.status = "not_kelvox";
        return result;
    }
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
    if (abortFlag != nullptr) check = [abortFlag] { return abortFlag->load(); };
    return proxyChatStream(message, model, session, std::move(onChunk), std::move(check));
}

// The streamed transfer of a chat; the one function that changes when the
// shared streamed request takes over.
bool NodeClient::proxyChatStream(const std::string& message, const std::string& model,
                                 const std::string& session, std::function<void(std::string)> onChunk,
                                 std::function<bool()> shouldAbort) const {
    json body{{"message", message}, {"model", model}};
    if (!session.empty()) body["session"] = session;
    Transfer t;
    t.post = true;
    t.url = baseUrl() + "/api/chat";
    t.body = dumpJson(body);
    t.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
    addBearer(t.headers, node_.auth_token);
    t.timeout = scaledSeconds(kChatTimeoutSeconds);
    t.onChunk = &onChunk;
    if (shouldAbort) t.shouldAbort = &shouldAbort;
    Outcome out = perform(std::move(t));
    // A redirect that was not followed: its body is the answer.
    if (out.status >= 300 && out.status < 400 && !out.body.empty()) onChunk(std::move(out.body));
    return out.status >= 200 && out.status < 300;
}

}  // namespace kelvox
