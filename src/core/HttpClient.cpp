#include "core/HttpClient.h"

#include <curl/curl.h>

#include <mutex>

#include "core/Endpoints.h"

namespace kelvox {

namespace {

// Idle handles kept for reuse; more are closed when they come back.
constexpr std::size_t kMaxIdleHandles = 8;

// The pool of idle handles. `mutex` guards `idle`; it is held only to take or
// put a handle, never while curl works. Never destroyed, so no handle is
// cleaned up after curl_global_cleanup at exit.
struct HandlePool {
    std::mutex mutex;
    std::vector<CURL*> idle;
};

HandlePool& handlePool() {
    static HandlePool* pool = new HandlePool;
    return *pool;
}

CURL* takeHandle() {
    auto& pool = handlePool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (!pool.idle.empty()) {
            CURL* handle = pool.idle.back();  // the most recent one: its connection is the freshest
            pool.idle.pop_back();
            return handle;
        }
    }
    return newCurlHandle();
}

void returnHandle(CURL* handle) {
    curl_easy_reset(handle);
    auto& pool = handlePool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.idle.size() < kMaxIdleHandles) {
            pool.idle.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

struct BodySink {
    std::string* body;
    std::size_t limit;
    bool exceeded = false;
};

std::size_t appendToBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto& sink = *static_cast<BodySink*>(target);
    const std::size_t n = size * count;
    if (sink.body->size() + n > sink.limit) {
        sink.body->append(data, sink.limit - sink.body->size());
        sink.exceeded = true;
        return 0;  // ends the transfer with a write error
    }
    sink.body->append(data, n);
    return n;
}

}  // namespace

PooledCurl::PooledCurl() : handle_(takeHandle()) {
    if (handle_) applyCurlSafety(handle_);
}

PooledCurl::~PooledCurl() {
    if (handle_) returnHandle(handle_);
}

void closeIdleHttpConnections() {
    std::vector<CURL*> handles;
    {
        auto& pool = handlePool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        handles.swap(pool.idle);
    }
    for (CURL* handle : handles) curl_easy_cleanup(handle);
}

void addBearer(std::vector<std::string>& headers, const std::string& token) {
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
}

namespace {

HttpResult performRequest(CURL* curl, const HttpRequest& request) {
    HttpResult result;
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty() || request.method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    BodySink sink{&result.body, request.maxBodyBytes};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK || (sink.exceeded && request.keepCutBody)) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        result.status = status;
        result.cut = code != CURLE_OK;
    } else if (sink.exceeded) {
        result.error = "response body larger than " + std::to_string(request.maxBodyBytes) + " bytes";
    } else {
        result.error = curl_easy_strerror(code);
    }
    curl_slist_free_all(headers);
    return result;
}

}  // namespace

HttpResult httpRequest(const HttpRequest& request) {
    if (request.reuseConnection) {
        PooledCurl lease;
        if (!lease.get()) return HttpResult{{}, 0, "cannot create a transfer"};
        return performRequest(lease.get(), request);
    }
    CURL* curl = newCurlHandle();
    if (!curl) return HttpResult{{}, 0, "cannot create a transfer"};
    HttpResult result = performRequest(curl, request);
    curl_easy_cleanup(curl);
    return result;
}

HttpResult httpGet(const std::string& url, const std::string& bearerToken, std::int64_t timeoutSeconds) {
    HttpRequest request;
    request.url = url;
    request.timeoutSeconds = timeoutSeconds;
    addBearer(request.headers, bearerToken);
    return httpRequest(request);
}

HttpResult httpPostJson(const std::string& url, const std::string& body, const std::string& bearerToken,
                        std::int64_t timeoutSeconds) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.timeoutSeconds = timeoutSeconds;
    request.headers.push_back("Content-Type: application/json");
    addBearer(request.headers, bearerToken);
    // The tools' POSTs never followed redirects (a redirected POST would turn into a GET).
    request.followRedirects = false;
    return httpRequest(request);
}

}  // namespace kelvox
