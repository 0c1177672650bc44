/*
 * Sends HTTP requests through libcurl in two forms. httpRequest buffers a capped body in one call,
 * and httpStream feeds a 2xx body to line or data callbacks while watching for cancellation, an
 * idle time-out and size limits. Handles may be leased from a small process-wide pool so
 * connections are reused; a handle is reset when it comes back and gets the safety options again
 * when leased. httpStream follows redirects itself, one performHop per hop, so each target is
 * checked, credentials are dropped across origins and one deadline covers all hops. The callbacks
 * share per-hop state through StreamTransfer, and performHop turns what they record into
 * result.error.
 */
#include "core/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/Endpoints.h"
#include "core/Json.h"
#include "core/Text.h"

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
    // With the pool empty a new handle is made, which may be nullptr.
    return newCurlHandle();
}

void returnHandle(CURL* handle) {
    // curl_easy_reset clears the options of the last request but keeps the handle's open
    // connections and caches, which is what makes reuse worth it.
    curl_easy_reset(handle);
    auto& pool = handlePool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.idle.size() < kMaxIdleHandles) {
            pool.idle.push_back(handle);
            return;
        }
    }
    // With the pool full, the returned handle is closed, outside the lock.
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
    // Example: with a limit of 10 and 8 bytes held, a piece of 5 bytes appends only 2. Returning 0
    // then makes libcurl stop with a write error.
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
    // A pooled handle comes back reset with its options cleared, so the safety options are set
    // again here.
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
        // The swap empties the pool under the lock; the handles are closed afterwards without
        // holding it. Handles leased at this moment join the pool when returned.
        handles.swap(pool.idle);
    }
    for (CURL* handle : handles) curl_easy_cleanup(handle);
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Only letters, digits and "-._~" are kept; every other byte becomes %XX in upper case.
    // Example: "a b/é" becomes "a%20b%2F%C3%A9".
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void addBearer(std::vector<std::string>& headers, const std::string& token) {
    // An empty token adds no header at all.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
}

namespace {

HttpResult performRequest(CURL* curl, const HttpRequest& request) {
    HttpResult result;
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // GET is set explicitly because a reused handle may still carry POST state. A method other
    // than GET and POST with an empty body sends no body.
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty() || request.method == "POST") {
            // libcurl does not copy POSTFIELDS, so request.body must outlive curl_easy_perform,
            // which it does because the request stays borrowed for the whole call.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    BodySink sink{&result.body, request.maxBodyBytes};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // This limits the whole transfer; 0 means no limit in libcurl.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    CURLcode code = curl_easy_perform(curl);
    // With keepCutBody, an overflow still yields the status and the first maxBodyBytes of the body
    // with cut set. Otherwise it becomes an error message.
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
        // The lease goes back to the pool when it leaves scope, after the result has been built.
        if (!lease.get()) return HttpResult{{}, 0, "cannot create a transfer"};
        return performRequest(lease.get(), request);
    }
    // Without reuse, a fresh handle is closed afterwards, so no connection is kept.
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

// ---- The streamed request ----------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// "32 MB", "1000 bytes": a limit as an error shows it.
std::string sizeText(std::size_t bytes) {
    // Examples: 33554432 gives "32 MB", 1000 gives "1000 bytes", and 0 gives "0 bytes".
    if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

// "300 s", "0.25 s".
std::string secondsText(std::chrono::milliseconds d) {
    // to_string prints six decimals: 300 s gives "300.000000", then "300." after trimming zeros,
    // then "300"; 250 ms gives "0.25".
    std::string text = std::to_string(std::chrono::duration<double>(d).count());
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text + " s";
}

bool isHttpUrl(const std::string& url) {
    const std::string lower = asciiLower(url.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

bool isSuccess(long status) {
    return status >= 200 && status < 300;
}

// State shared with libcurl's callbacks during one hop.
struct StreamTransfer {
    const HttpStreamRequest* request = nullptr;
    HttpStreamResult* result = nullptr;
    CURL* curl = nullptr;
    long status = 0;  // known once the first byte arrived
    std::string buffer;  // 2xx bytes not yet split into lines
    std::size_t scanned = 0;  // bytes of `buffer` known to hold no LF
    std::size_t received = 0;  // 2xx bytes in all
    std::string failure;  // what ended the transfer from inside a callback
    Clock::time_point lastByte = Clock::now();

    bool cancelRequested() const {
        // The cancel request may come as an atomic flag or as a callback; it is checked on every
        // data piece and every progress tick.
        return (request->cancel && request->cancel->load()) || (request->cancelWhen && request->cancelWhen());
    }

    void deliverLines() {
        const std::size_t maxLine = request->maxLineBytes;
        std::size_t start = 0;
        // Only the new bytes are searched for line ends, so a long line costs
        // linear time however many pieces it arrives in.
        for (std::size_t lf; (lf = buffer.find('\n', std::max(start, scanned))) != std::string::npos;
             start = lf + 1) {
            // The length counts the line without its LF. A CR before the LF is kept and passed on.
            if (lf - start > maxLine) throw HttpStreamStop("Stream line longer than " + sizeText(maxLine));
            // The view points into `buffer` and is valid only during the call.
            request->onLine(std::string_view(buffer).substr(start, lf - start));
        }
        // Delivered lines are dropped; the unfinished rest waits for the next piece, and `scanned`
        // records that it holds no LF.
        buffer.erase(0, start);
        scanned = buffer.size();
        // An unfinished line already longer than the limit fails now instead of growing until its
        // LF arrives.
        if (buffer.size() > maxLine) throw HttpStreamStop("Stream line longer than " + sizeText(maxLine));
    }

    // Takes one piece of a 2xx body; throws to end the transfer.
    void take(const char* data, std::size_t n) {
        // Because received never exceeds maxBodyBytes, this subtraction cannot wrap around, unlike
        // received + n, which could overflow.
        if (n > request->maxBodyBytes - received)
            throw HttpStreamStop("response body larger than " + std::to_string(request->maxBodyBytes) + " bytes");
        received += n;
        // Only one consumer gets the body: onLine if set, else onData, else result.body.
        if (request->onLine) {
            buffer.append(data, n);
            deliverLines();
        } else if (request->onData) {
            request->onData(std::string_view(data, n));
        } else {
            result->body.append(data, n);
        }
    }
};

std::size_t streamWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<StreamTransfer*>(user);
    const std::size_t n = size * count;
    if (t.cancelRequested()) {
        // Returning 0 makes libcurl end the transfer with a write error; the cancelled flag lets
        // performHop report it as a cancellation.
        t.result->cancelled = true;
        return 0;
    }
    t.lastByte = Clock::now();
    // The status is read once, at the first byte, when the headers are complete.
    if (t.status == 0) curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (!isSuccess(t.status)) {
        std::string& body = t.result->body;
        const std::size_t limit = t.request->maxErrorBodyBytes;
        // A non-2xx body is kept only up to maxErrorBodyBytes. Returning n lets the transfer
        // finish normally, so its status and error text can be reported.
        if (body.size() < limit) body.append(data, std::min(n, limit - body.size()));
        return n;
    }
    // Exceptions are caught here because they must not unwind through libcurl's C code. They are
    // recorded, and returning 0 aborts the transfer.
    try {
        t.take(data, n);
    } catch (const HttpStreamStop& e) {
        t.failure = e.what();
        return 0;
    } catch (const std::exception& e) {
        t.failure = std::string("Stream callback failed: ") + sanitizeUtf8(e.what());
        return 0;
    } catch (...) {
        t.failure = "Stream callback failed: unknown exception";
        return 0;
    }
    return n;
}

// Lets a cancel, or the idle time-out, end the transfer while the server
// sends nothing. libcurl calls it about once a second when nothing arrives.
int streamProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<StreamTransfer*>(user);
    if (t.cancelRequested()) {
        t.result->cancelled = true;
        // A nonzero return makes libcurl abort the transfer.
        return 1;
    }
    const auto idle = t.request->idleTimeout;
    // An idleTimeout of 0 turns the check off. Example: with 30 s, a server silent for 31 s ends
    // the stream.
    if (idle.count() > 0 && Clock::now() - t.lastByte > idle) {
        t.result->idleTimedOut = true;
        return 1;
    }
    return 0;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One hop of the request on `curl`; sets result.status and result.error and
// returns the unfollowed redirect address (empty when none).
std::string performHop(CURL* curl, const HttpStreamRequest& request, const std::string& url,
                       const std::string& method, const std::string& body,
                       const std::vector<std::string>& headers, std::chrono::milliseconds timeout,
                       HttpStreamResult& result) {
    std::unique_ptr<curl_slist, SlistFree> list;
    for (const auto& h : headers) {
        // curl_slist_append returns the list's head. On failure the old list stays in `list` and
        // is freed on return.
        curl_slist* grown = curl_slist_append(list.get(), h.c_str());
        if (!grown) {
            result.error = "cannot build the request headers";
            return {};
        }
        (void)list.release();
        // release() comes first because after the first append `grown` is the same head, and
        // resetting to the same pointer would free the list.
        list.reset(grown);
    }
    StreamTransfer t;
    t.request = &request;
    t.result = &result;
    t.curl = curl;
    // The body is cleared so no earlier hop's bytes mix into this hop's result.
    result.body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!body.empty() || method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
    }
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    // Redirects are left to httpStream, so each target can be checked and credentials stripped.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A timeout of 0 means no limit in libcurl.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (request.connectTimeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, streamWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, streamProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // libcurl calls the progress callback only with NOPROGRESS off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    // Idle time is counted from the start of this transfer, not from when the request was built.
    t.lastByte = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = status;
    result.url = url;
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) result.contentType = type;
    // The specific causes are checked first because an abort from a callback also leaves a generic
    // curl error in `code`.
    if (result.cancelled) {
        result.error = "Cancelled";
    } else if (!t.failure.empty()) {
        result.error = t.failure;
    } else if (result.idleTimedOut) {
        result.error = "Stream stalled: no data for " + secondsText(request.idleTimeout);
    } else if (code != CURLE_OK) {
        result.error = curl_easy_strerror(code);
    } else if (!isSuccess(status)) {
        // answered means the server replied, even though not with success. Example error: "HTTP
        // 401: invalid key".
        result.answered = true;
        result.error = "HTTP " + std::to_string(status) + ": " + httpErrorDetail(result.body);
        char* location = nullptr;
        // With FOLLOWLOCATION off, libcurl still reports where a 3xx would lead, which becomes
        // this hop's return value.
        if (status >= 300 && status < 400 && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location)
            return location;
    } else if (request.onLine && !t.buffer.empty()) {
        // The last line had no LF: it is complete now that the answer is.
        try {
            // On success, a final line without LF is delivered now. The answer counts as complete
            // only if that call raised nothing.
            request.onLine(t.buffer);
        } catch (const HttpStreamStop& e) {
            result.error = e.what();
        } catch (const std::exception& e) {
            result.error = std::string("Stream callback failed: ") + sanitizeUtf8(e.what());
        }
        result.answered = result.error.empty();
    } else {
        result.answered = true;
    }
    return {};
}

}  // namespace

std::string urlOrigin(const std::string& url) {
    if (!isHttpUrl(url)) return {};
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    // An unparsable address gives the empty origin.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = asciiLower(std::string(scheme) + "://" + host + ":" + port);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return origin;
}

std::string httpErrorDetail(const std::string& body) {
    constexpr std::size_t kDetailLimit = 500;
    // The fallback is the sanitised body, cut to kDetailLimit and trimmed of surrounding
    // whitespace.
    std::string raw = utf8Truncate(sanitizeUtf8(body), kDetailLimit);
    const auto first = raw.find_first_not_of(" \t\r\n");
    raw = first == std::string::npos ? std::string() : raw.substr(first, raw.find_last_not_of(" \t\r\n") - first + 1);
    // The JSON is parsed from the whole body, not the cut text.
    const json parsed = parseJsonBoundedOrDiscarded(body);
    if (!parsed.is_object()) return raw;
    const auto error = parsed.find("error");
    if (error == parsed.end()) return raw;
    // Example: {"error":{"message":"bad key"}} gives "bad key", while {"error":"bad key"} gives
    // the same.
    if (error->is_string()) return sanitizeUtf8(error->get<std::string>());
    if (error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string()) return sanitizeUtf8(message->get<std::string>());
    }
    return raw;
}

HttpStreamResult httpStream(const HttpStreamRequest& request) {
    HttpStreamResult result;
    if (!isHttpUrl(request.url)) {
        result.error = "only http and https addresses are allowed";
        return result;
    }
    // The lease exists only with reuseConnection; its destructor returns the handle to the pool
    // when the function ends.
    std::unique_ptr<PooledCurl> lease;
    CURL* own = nullptr;
    if (request.reuseConnection) {
        lease = std::make_unique<PooledCurl>();
    } else {
        own = newCurlHandle();
    }
    CURL* curl = lease ? lease->get() : own;
    if (!curl) {
        result.error = "cannot create a transfer";
        return result;
    }
    // One deadline covers every hop, so redirects cannot stretch the total time past
    // request.timeout.
    const auto deadline = Clock::now() + request.timeout;
    std::string url = request.url;
    std::string method = request.method;
    std::string body = request.body;
    std::vector<std::string> headers = request.headers;
    for (int hop = 0;; ++hop) {
        std::chrono::milliseconds timeout{0};
        if (request.timeout.count() > 0) {
            // Rounding up means 0.3 ms left gives 1 ms rather than 0, which libcurl would read as
            // no limit.
            timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (timeout.count() <= 0) {
                result.error = "Timeout was reached";
                break;
            }
        }
        const std::string next = performHop(curl, request, url, method, body, headers, timeout, result);
        // The loop ends when a hop returns no redirect address or the redirect budget is used up.
        // With maxRedirects 0 the 3xx answer is returned as it is; with 2, at most three hops run.
        if (next.empty() || hop >= request.maxRedirects) break;
        if (!isHttpUrl(next)) {
            result.answered = false;
            result.error = "redirect to a non-http address refused";
            break;
        }
        // A refused redirect ends the loop with the 3xx result of the last hop.
        if (request.redirectAllowed && !request.redirectAllowed(next)) break;
        const std::string nextOrigin = urlOrigin(next);
        // A missing origin counts as a different origin, so the credentials are dropped.
        if (nextOrigin.empty() || nextOrigin != urlOrigin(url)) {
            std::erase_if(headers, [](const std::string& h) {
                // The header name is matched without regard to case; 14 characters is the length
                // of "authorization:".
                const std::string lower = asciiLower(h.substr(0, 14));
                return lower.starts_with("authorization:") || lower.starts_with("cookie:");
            });
        }
        const long status = static_cast<long>(result.status);
        // A 303 always turns into a GET, and a 301 or 302 does so for a POST; the body is dropped
        // then. A 307 or 308 keeps the method and body.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.clear();
        }
        url = next;
        // The result is cleared so only the final hop's state is returned.
        result = HttpStreamResult{};
        curl_easy_reset(curl);
        // curl_easy_reset cleared the safety options too, so they are applied again before the
        // next hop.
        applyCurlSafety(curl);
    }
    // A handle of our own is closed here; a leased one goes back to the pool when `lease` is
    // destroyed.
    if (own) curl_easy_cleanup(own);
    return result;
}

}  // namespace kelvox
