#include "server/RequestPipeline.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/StopToken.h"
#include "core/Text.h"
#include "security/LocalCallPass.h"
#include "security/MasterKeyManager.h"
#include "server/ConnectionGuard.h"
#include "server/ExactRoutes.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RouteTable.h"
#include "server/SetupLink.h"

namespace kelvox {

namespace {

// Paths the closed gate lets through: they carry their own credentials
// (login, relay token) or reveal nothing (health, sign-in status). The
// account routes make their own administrator check, which lets the first
// account be created.
constexpr std::array<std::string_view, 9> kGateExemptPaths = {
    "/api/auth/login",     "/api/auth/status",  "/api/auth/accounts",
    "/api/health",         "/api/relay/register", "/api/relay/poll",
    "/api/relay/chunk",    "/api/relay/done",   "/api/relay/disconnect",
};
// Of those, the one an open gate still keeps to local callers: creating the
// first account must not be left to the network.
constexpr std::string_view kFirstAccountPath = "/api/auth/accounts";
constexpr std::string_view kLoginPath = "/api/auth/login";
constexpr std::string_view kForeignLoginRefusal = "cross-origin sign-in refused";

// The app-token routes behind "/api/apps/<slug>/".
constexpr std::array<std::string_view, 5> kAppTokenRoutes = {
    "db/query", "db/execute", "db/schema", "db/export", "main/query",
};

constexpr std::string_view kApiPrefix = "/api/";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The host part of a Host header: "[::1]:8080" -> "::1", "Example:80" -> "example".
std::string hostOf(std::string_view header) {
    if (startsWith(header, "[")) {
        auto close = header.find(']');
        if (close == std::string_view::npos) return {};
        return asciiLower(header.substr(1, close - 1));
    }
    auto colon = header.find(':');
    // More than one colon: a bare IPv6 address without brackets.
    if (colon != std::string_view::npos && header.find(':', colon + 1) == std::string_view::npos) {
        header = header.substr(0, colon);
    }
    return asciiLower(header);
}

bool isWildcardHost(std::string_view host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// The request's own origin as a browser would send it: scheme and Host.
bool isSameOrigin(std::string_view origin, std::string_view hostHeader) {
    if (hostHeader.empty()) return false;
    std::string lowered = asciiLower(origin);
    std::string host = asciiLower(hostHeader);
    return lowered == "http://" + host || lowered == "https://" + host;
}

// Accepted only in the exact form "Bearer <token>" with a live session.
bool hasLiveSession(const httplib::Request& req, MasterKeyManager* keyManager) {
    std::string token = bearerToken(req);
    return keyManager != nullptr && !token.empty() && keyManager->validateSession(token);
}

// A one-use pass this process issued for its own call (the relay client's
// local chat), shown from loopback for the method and path it was made for.
bool hasLocalCallPass(const httplib::Request& req) {
    return isLoopbackAddress(req.remote_addr) && localpass::redeem(bearerToken(req), req.method, req.path);
}

using HandlerResponse = httplib::Server::HandlerResponse;

// Replies below this size go out as they are: compressing them saves less
// than a packet and costs more than the request itself.
constexpr std::size_t kGzipMinBytes = 1400;

// Set by the pre-routing step of an API request whose client takes gzip, for
// the post-routing step of the same request on the same worker thread.
thread_local const httplib::Request* gzipRequest = nullptr;

std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// API replies are small JSON answers, polled often: the library's own
// compression (Brotli at its slowest setting when offered) costs many times
// the request. The request's Accept-Encoding is taken away from the library
// and the reply compressed after the handler, only when it is large enough.
void takeAcceptEncoding(const httplib::Request& req) {
    if (!req.has_header("Accept-Encoding")) return;
    if (acceptsGzip(req.get_header_value("Accept-Encoding"))) gzipRequest = &req;
    // The library hands the pre-routing step a const view of a request it owns
    // as a mutable object; this only drops a header it would read later.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

// `body` compressed with gzip; empty on failure.
std::string gzipped(const std::string& body) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return rc == Z_STREAM_END ? out : std::string();
}

// After the handler and the library's own preparation of the reply, before
// anything is written.
void compressReply(const httplib::Request& req, httplib::Response& res) {
    const bool wanted = gzipRequest == &req;
    gzipRequest = nullptr;
    if (!wanted || res.body.size() < kGzipMinBytes || res.body.size() > 0xFFFFFFFFu) return;
    if (res.has_header("Content-Encoding") || !req.ranges.empty() || req.method == "HEAD") return;
    std::string compressed = gzipped(res.body);
    if (compressed.empty() || compressed.size() >= res.body.size()) return;
    res.body.swap(compressed);
    res.headers.erase("Content-Length");
    res.set_header("Content-Length", std::to_string(res.body.size()));
    res.set_header("Content-Encoding", "gzip");
    res.set_header("Vary", "Accept-Encoding");
}

// The sign-in gate; Unhandled when the request may go on to its route.
HandlerResponse gate(const httplib::Request& req, httplib::Response& res, MasterKeyManager* keyManager,
                     const std::string& boundHost) {
    const std::string host = req.get_header_value("Host");
    // An unreadable account file counts as having a password: the gate closes.
    const bool gateClosed = MasterKeyManager::hasAnyPasswordSetCached();
    if (gateClosed) {
        if (isGateExemptPath(req.path) || isAppTokenPath(req.path) || hasLiveSession(req, keyManager) ||
            hasLocalCallPass(req)) {
            return HandlerResponse::Unhandled;
        }
        sendError(res, 401, "authentication required");
        return HandlerResponse::Handled;
    }

    // Open gate. App pages run sandboxed (Origin "null") and the app routes
    // check the app's own token, so they are served as with a closed gate.
    if (isAppTokenPath(req.path)) return HandlerResponse::Unhandled;
    if (req.has_header("Origin") && !isSameOrigin(req.get_header_value("Origin"), host)) {
        sendError(res, 403, kCrossOriginRefusal);
        return HandlerResponse::Handled;
    }
    bool reachableFromAnywhere = isGateExemptPath(req.path) && req.path != kFirstAccountPath;
    // The first account from another machine: only with the setup link's
    // token (the route then insists on a password).
    if (req.path == kFirstAccountPath && SetupLink::instance().matches(req.get_header_value(kSetupHeader)))
        reachableFromAnywhere = true;
    if (!reachableFromAnywhere && !isLocalCaller(req, boundHost)) {
        sendError(res, 403, kOpenGateRefusal);
        return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
}

HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res, MasterKeyManager* keyManager,
                         const std::string& boundHost, const ExactRoutes* exact) {
    gzipRequest = nullptr;
    // Fixed texts: no need for the library's line-break check on each.
    res.headers.emplace("Access-Control-Allow-Origin", "*");
    res.headers.emplace("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.headers.emplace("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // A head that may not go on is answered before any body is read; the
    // connection then closes.
    if (std::optional<HeadRefusal> refusal = headRefusal(req)) {
        res.set_header("Connection", "close");
        sendError(res, refusal->status, refusal->message);
        return HandlerResponse::Handled;
    }
    if (req.method == "OPTIONS") {
        res.status = 204;
        return HandlerResponse::Handled;
    }
    // The web UI, its files, app pages and uploads are never gated.
    if (!startsWith(req.path, kApiPrefix)) return HandlerResponse::Unhandled;
    takeAcceptEncoding(req);
    // A sign-in from another site's page is refused whatever the gate: any
    // page could otherwise spend the failure limit and lock the users out.
    if (req.path == kLoginPath && req.has_header("Origin") &&
        !isSameOrigin(req.get_header_value("Origin"), req.get_header_value("Host"))) {
        sendError(res, 403, kForeignLoginRefusal);
        return HandlerResponse::Handled;
    }
    if (gate(req, res, keyManager, boundHost) == HandlerResponse::Handled) return HandlerResponse::Handled;
    if (exact && (req.method == "GET" || req.method == "HEAD")) {
        if (const httplib::Server::Handler* handler = exact->find(req.path)) {
            (*handler)(req, res);
            return HandlerResponse::Handled;
        }
    }
    return HandlerResponse::Unhandled;
}

// Longest request path a log entry keeps.
constexpr std::size_t kLoggedPathBytes = 256;
// Refusals of one peer within this window after a recorded one are only counted.
constexpr std::chrono::milliseconds kRefusalFoldWindow{60000};
// Peers remembered at most; the table starts afresh beyond it.
constexpr std::size_t kRefusalFoldPeers = 4096;

// Folds the refused requests (4xx) of one peer, per status: the first of a
// window is recorded, the others are counted, and the count goes with the
// next recorded one, so a flood from outside adds one entry a minute.
class RefusalFold {
public:
    // Nothing when this refusal is folded; else how many were folded since
    // the peer's last recorded one.
    std::optional<std::uint64_t> admit(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peers_.size() >= kRefusalFoldPeers && !peers_.count(peer)) peers_.clear();
        const auto now = std::chrono::steady_clock::now();
        Peer& p = peers_[peer];
        if (p.recorded && now - p.windowStart < scaledInterval(kRefusalFoldWindow)) {
            ++p.folded;
            return std::nullopt;
        }
        const std::uint64_t folded = p.folded;
        p = Peer{true, now, 0};
        return folded;
    }

private:
    struct Peer {
        bool recorded = false;
        std::chrono::steady_clock::time_point windowStart;
        std::uint64_t folded = 0;
    };
    std::mutex mutex_;  // guards peers_
    std::unordered_map<std::string, Peer> peers_;
};

void logResponse(RefusalFold& fold, const httplib::Request& req, const httplib::Response& res) {
    const int status = res.status;
    if (status <= 399 || req.path == "/favicon.ico") return;
    if (status == 404 && startsWith(req.path, "/ui/")) return;
    std::string level;
    if (status >= 500) {
        level = "error";
    } else if (status == 401 || status == 403 || startsWith(req.path, kApiPrefix)) {
        level = "warn";
    } else {
        return;
    }
    try {
        std::optional<std::uint64_t> folded = 0;
        if (status < 500) folded = fold.admit(req.remote_addr + " " + std::to_string(status));
        if (!folded) return;
        const std::string method = utf8Truncate(sanitizeUtf8(req.method), 16);
        const std::string path = utf8Truncate(sanitizeUtf8(req.path), kLoggedPathBytes);
        std::string message = method + " " + path + " -> HTTP " + std::to_string(status);
        json details = {{"status", status}, {"method", method}, {"path", path}};
        if (*folded > 0) details["folded"] = *folded;
        LogBuffer::instance().push(level, "http", message, details);
    } catch (const std::exception& e) {
        spdlog::warn("Request log entry dropped: {}", e.what());
    }
}

void answerInternalError(const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    std::string detail = "unknown exception";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const HttpError& e) {
        // A handler's own answer to its client.
        if (e.status() >= 500) {
            spdlog::error("Handler of {} {} failed: {}", sanitizeUtf8(req.method), sanitizeUtf8(req.path),
                          sanitizeUtf8(e.what()));
        }
        sendError(res, e.status(), sanitizeUtf8(e.what()));
        return;
    } catch (const std::exception& e) {
        detail = e.what();
    } catch (...) {
    }
    spdlog::error("Handler of {} {} failed: {}", sanitizeUtf8(req.method), sanitizeUtf8(req.path),
                  sanitizeUtf8(detail));
    sendError(res, 500, "internal error");
}

void answerApiNotFound(const httplib::Request&, httplib::Response& res) {
    sendError(res, 404, "not found");
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
    std::size_t start = 0;
    while (start < acceptEncoding.size()) {
        std::size_t end = acceptEncoding.find(',', start);
        if (end == std::string_view::npos) end = acceptEncoding.size();
        const std::string_view entry = acceptEncoding.substr(start, end - start);
        start = end + 1;
        const std::size_t semicolon = entry.find(';');
        const std::string_view name = trimmedBlanks(entry.substr(0, semicolon));
        if (!sameAsciiText(name, "gzip") && name != "*") continue;
        if (semicolon == std::string_view::npos) return true;
        const std::string_view params = trimmedBlanks(entry.substr(semicolon + 1));
        if (params.size() < 2 || !sameAsciiText(params.substr(0, 2), "q=")) return true;
        return std::strtod(std::string(trimmedBlanks(params.substr(2))).c_str(), nullptr) > 0;
    }
    return false;
}

bool isGateExemptPath(std::string_view path) {
    for (std::string_view exempt : kGateExemptPaths) {
        if (path == exempt) return true;
    }
    return false;
}

bool isAppTokenPath(std::string_view path) {
    constexpr std::string_view prefix = "/api/apps/";
    if (!startsWith(path, prefix)) return false;
    std::string_view rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;  // the slug is [^/]+
    std::string_view route = rest.substr(slash + 1);
    for (std::string_view appRoute : kAppTokenRoutes) {
        if (route == appRoute) return true;
    }
    return false;
}

bool isLoopbackAddress(std::string_view address) {
    std::string text(address);
    if (startsWith(text, "::ffff:")) text = text.substr(7);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool isLocalHostHeader(std::string_view header, std::string_view boundHost) {
    std::string host = hostOf(header);
    if (host.empty()) return false;
    if (host == "localhost" || isLoopbackAddress(host)) return true;
    std::string bound = asciiLower(boundHost);
    if (startsWith(bound, "[") && bound.size() > 2) bound = bound.substr(1, bound.size() - 2);
    return !isWildcardHost(bound) && host == bound;
}

bool isLocalCaller(const httplib::Request& req, std::string_view boundHost) {
    return isLoopbackAddress(req.remote_addr) && isLocalHostHeader(req.get_header_value("Host"), boundHost);
}

void installPreRoutingHandler(httplib::Server& server, MasterKeyManager* keyManager, std::string boundHost,
                              const ExactRoutes* exactRoutes) {
    server.set_pre_routing_handler([keyManager, boundHost = std::move(boundHost), exactRoutes](
                                       const httplib::Request& req, httplib::Response& res) {
        return preRoute(req, res, keyManager, boundHost, exactRoutes);
    });
    server.set_post_routing_handler(compressReply);
}

void installErrorHandlers(httplib::Server& server) {
    server.set_exception_handler(answerInternalError);
    // Runs for every reply of 400 and above; only fills the library's own,
    // empty 404 of an API path.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                      httplib::Response& res) {
        if (res.status == 404 && res.body.empty() && startsWith(req.path, kApiPrefix)) {
            sendError(res, 404, "not found");
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    }));
}

void registerApiNotFound(httplib::Server& server) {
    bindRoutes(server, ServerContext{}, {{Method::Get, "/api/.*", answerApiNotFound}});
}

void installResponseLogger(httplib::Server& server) {
    // Each server folds the refusals it saw itself.
    server.set_logger([fold = std::make_shared<RefusalFold>()](const httplib::Request& req,
                                                               const httplib::Response& res) {
        logResponse(*fold, req, res);
    });
}

}  // namespace kelvox
