#include "server/RequestPipeline.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <array>
#include <exception>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "security/MasterKeyManager.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RouteTable.h"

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

// The app-token routes behind "/api/apps/<slug>/".
constexpr std::array<std::string_view, 5> kAppTokenRoutes = {
    "db/query", "db/execute", "db/schema", "db/export", "main/query",
};

constexpr std::string_view kApiPrefix = "/api/";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The host part of a Host header: "[::1]:8080" -> "::1", "Example:80" -> "example".
std::string hostOf(std::string_view header) {
    if (startsWith(header, "[")) {
        auto close = header.find(']');
        if (close == std::string_view::npos) return {};
        return lowerAscii(header.substr(1, close - 1));
    }
    auto colon = header.find(':');
    // More than one colon: a bare IPv6 address without brackets.
    if (colon != std::string_view::npos && header.find(':', colon + 1) == std::string_view::npos) {
        header = header.substr(0, colon);
    }
    return lowerAscii(header);
}

bool isWildcardHost(std::string_view host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// The request's own origin as a browser would send it: scheme and Host.
bool isSameOrigin(std::string_view origin, std::string_view hostHeader) {
    if (hostHeader.empty()) return false;
    std::string lowered = lowerAscii(origin);
    std::string host = lowerAscii(hostHeader);
    return lowered == "http://" + host || lowered == "https://" + host;
}

// Accepted only in the exact form "Bearer <token>" with a live session.
bool hasLiveSession(const httplib::Request& req, MasterKeyManager* keyManager) {
    std::string token = bearerToken(req);
    return keyManager != nullptr && !token.empty() && keyManager->validateSession(token);
}

using HandlerResponse = httplib::Server::HandlerResponse;

HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res, MasterKeyManager* keyManager,
                         const std::string& boundHost) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (req.method == "OPTIONS") {
        res.status = 204;
        return HandlerResponse::Handled;
    }
    // The web UI, its files, app pages and uploads are never gated.
    if (!startsWith(req.path, kApiPrefix)) return HandlerResponse::Unhandled;

    // An unreadable account file counts as having a password: the gate closes.
    const bool gateClosed = MasterKeyManager::hasAnyPasswordSet();
    if (gateClosed) {
        if (isGateExemptPath(req.path) || isAppTokenPath(req.path) || hasLiveSession(req, keyManager)) {
            return HandlerResponse::Unhandled;
        }
        sendError(res, 401, "authentication required");
        return HandlerResponse::Handled;
    }

    // Open gate. App pages run sandboxed (Origin "null") and the app routes
    // check the app's own token, so they are served as with a closed gate.
    if (isAppTokenPath(req.path)) return HandlerResponse::Unhandled;
    const std::string host = req.get_header_value("Host");
    if (req.has_header("Origin") && !isSameOrigin(req.get_header_value("Origin"), host)) {
        sendError(res, 403, kCrossOriginRefusal);
        return HandlerResponse::Handled;
    }
    const bool reachableFromAnywhere = isGateExemptPath(req.path) && req.path != kFirstAccountPath;
    if (!reachableFromAnywhere && !(isLoopbackAddress(req.remote_addr) && isLocalHostHeader(host, boundHost))) {
        sendError(res, 403, kOpenGateRefusal);
        return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
}

void logResponse(const httplib::Request& req, const httplib::Response& res) {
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
        std::string message = req.method + " " + req.path + " -> HTTP " + std::to_string(status);
        json details = {{"status", status}, {"method", sanitizeUtf8(req.method)}, {"path", sanitizeUtf8(req.path)}};
        LogBuffer::instance().push(level, "http", sanitizeUtf8(message), details);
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
    std::string bound = lowerAscii(boundHost);
    if (startsWith(bound, "[") && bound.size() > 2) bound = bound.substr(1, bound.size() - 2);
    return !isWildcardHost(bound) && host == bound;
}

void installPreRoutingHandler(httplib::Server& server, MasterKeyManager* keyManager, std::string boundHost) {
    server.set_pre_routing_handler(
        [keyManager, boundHost = std::move(boundHost)](const httplib::Request& req, httplib::Response& res) {
            return preRoute(req, res, keyManager, boundHost);
        });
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
    server.set_logger(logResponse);
}

}  // namespace kelvox
