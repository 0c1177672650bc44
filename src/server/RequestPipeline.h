#pragma once
// The hooks every request passes, installed once on the HTTP library's server
// before it listens:
//
// - the pre-routing handler: CORS headers on every reply, 204 for every
//   preflight, the sign-in gate of "/api/", then the exact-path routes of an
//   ExactRoutes table, ahead of the library's pattern list. Once an account
//   has a password, "/api/" needs "Authorization: Bearer <live session>"
//   except on the exempt paths (kGateExemptPaths and the app-token routes),
//   or a one-use pass this process issued for its own loopback call
//   (security/LocalCallPass.h: the relay client's local chat).
//   While no account has a password the gate is open, but then "/api/"
//   answers only loopback peers that name a local host (no other machine and
//   no DNS-rebinding page gets the agent's tools), and requests whose Origin
//   is not the server's own are refused;
// - the reply compression of "/api/": the library never compresses an API
//   reply (it would use Brotli at its slowest setting); one of 1400 bytes or
//   more goes out with gzip when the client takes it, smaller ones as they
//   are;
// - the exception fail-safe: an exception escaping a handler becomes
//   500 {"error":"internal error"}, the detail goes to the process log only;
// - the JSON 404 {"error":"not found"} for "/api/" paths no route serves;
// - the response logger: failed replies become "http" events of the log
//   buffer, with the path cut to 256 bytes; the refusals (4xx) of one peer
//   with one status are folded: after a recorded one, the next minute's are
//   only counted, and the count ("folded") goes with the next recorded one.
//
// The hooks keep no state of their own (but a thread-local mark from the
// pre-routing to the post-routing step of one request) and run on the worker
// threads.
#include <string>
#include <string_view>

namespace httplib {
class Server;
struct Request;
}

namespace kelvox {

class MasterKeyManager;
class ExactRoutes;

// The reply of the open gate to a request it does not serve.
inline constexpr std::string_view kOpenGateRefusal =
    "sign-in required: set a password first (kelvox --set-master-key)";
inline constexpr std::string_view kCrossOriginRefusal =
    "cross-origin request refused: this server accepts requests only from its own pages until a "
    "password is set";

// Installs the pre-routing handler and the reply compression. `keyManager`
// holds the live sessions; `boundHost` is the host the server binds (a Host
// header naming it counts as local); `exactRoutes`, when given, must outlive
// the server.
void installPreRoutingHandler(httplib::Server& server, MasterKeyManager* keyManager, std::string boundHost,
                              const ExactRoutes* exactRoutes = nullptr);
// Installs the exception fail-safe and the JSON 404 of unserved "/api/" paths.
void installErrorHandlers(httplib::Server& server);
// Registers GET "/api/.*" answering the JSON 404, so that a catch-all page
// route registered after it never answers an API path. Call after the last
// API route.
void registerApiNotFound(httplib::Server& server);
// Installs the response logger.
void installResponseLogger(httplib::Server& server);

// True when an Accept-Encoding value takes gzip: an entry "gzip" or "*"
// (any case, blanks around it), unless its ";q=" weight is 0.
bool acceptsGzip(std::string_view acceptEncoding);

// True for the paths a closed gate lets through without a session (the path
// without its query, compared exactly).
bool isGateExemptPath(std::string_view path);
// True for the app-facing routes that check an app's own token:
// /api/apps/<slug>/db/{query,execute,schema,export} and /api/apps/<slug>/main/query.
bool isAppTokenPath(std::string_view path);
// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool isLoopbackAddress(std::string_view address);
// True when a Host header value (with or without port) names localhost, a
// loopback address or `boundHost` (unless that is a wildcard address).
bool isLocalHostHeader(std::string_view host, std::string_view boundHost);
// True for a caller on the server's own machine: a loopback peer whose Host
// header is local too (a rebound name is not).
bool isLocalCaller(const httplib::Request& req, std::string_view boundHost);

}  // namespace kelvox
