// Relay routes: the five protocol routes that relay clients speak to an
// instance in the server role (register, poll, chunk, done, disconnect; the
// node role "server" and the relay token are checked here, the sign-in gate
// lets them through), the list of relay clients, and a chat relayed to one
// client with its answer streamed back. All state is in RelayManager.
//
// Protocol, as a client sees it:
//   POST /api/relay/register    {label, version, workspace}
//                               -> {client_id, client_secret, registered}
//   GET  /api/relay/poll?client_id=<id>      (waits up to 25 s)
//                               -> {type:"request", request_id, request_type:"chat",
//                                   payload:{message, model, session}}
//                                | {type:"heartbeat", timestamp}
//   POST /api/relay/chunk?request_id=<id>    raw piece of the answer -> {ok}
//   POST /api/relay/done        {request_id} -> {ok}
//   POST /api/relay/disconnect  {client_id}  -> {ok}
// Every call carries "Authorization: Bearer <relay token>"; all but the
// registration also carry the client's secret in "X-Relay-Client-Secret".
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/StopToken.h"
#include "core/TimeUtil.h"
#include "relay/RelayAnswerStream.h"
#include "relay/RelayClient.h"
#include "relay/RelayManager.h"
#include "relay/RelayRoutes.h"
#include "security/MasterKeyManager.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RequestPipeline.h"
#include "server/RouteTable.h"
#include "server/Routes.h"

namespace kelvox {

namespace {

constexpr const char* kCategory = "relay";
// Registration texts kept, each cut to this many bytes.
constexpr std::size_t kMaxFieldBytes = 256;

std::string field(const JsonBody& body, const char* key, const char* fallback) {
    return utf8Truncate(sanitizeUtf8(body.stringOr(key, fallback)), kMaxFieldBytes);
}

std::string clientSecret(const httplib::Request& req) {
    return req.get_header_value(RelayClient::kSecretHeader);
}

// The guards of the protocol routes: the server role, then the relay token.
void checkProtocolCall(const ServerContext& ctx, const httplib::Request& req) {
    if (ctx.config->snapshot().node_role != "server") throw HttpError(403, "this node is not in server mode");
    if (!RelayManager::instance().validateToken(bearerToken(req)))
        throw HttpError(401, "invalid relay token");
}

void throwForPost(RelayPostResult result) {
    if (result == RelayPostResult::Forbidden)
        throw HttpError(403, "the request is not this relay client's to answer");
}

void handleRegister(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    checkProtocolCall(ctx, req);
    const JsonBody body = JsonBody::parse(req);
    const std::string label = field(body, "label", "unknown");
    const RelayRegistration reg = RelayManager::instance().registerClient(label, field(body, "version", ""),
                                                                          field(body, "workspace", ""));
    if (reg.secret.empty()) throw std::runtime_error("no randomness for the relay client secret");
    LogBuffer::instance().info(kCategory, "Client registered: " + label, json{{"client_id", reg.clientId}});
    sendJson(res, json{{"client_id", reg.clientId}, {"client_secret", reg.secret}, {"registered", true}});
}

void handlePoll(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    checkProtocolCall(ctx, req);
    if (!req.has_param("client_id")) throw HttpError(400, "client_id required");
    const std::string clientId = req.get_param_value("client_id");
    RelayManager& manager = RelayManager::instance();
    if (!manager.authenticate(clientId, clientSecret(req))) throw HttpError(401, "unknown relay client");
    manager.heartbeat(clientId);
    auto request = manager.pollRequest(clientId, scaledInterval(RelayManager::kPollWait));
    if (!request) return sendJson(res, json{{"type", "heartbeat"}, {"timestamp", unixSeconds()}});
    sendJson(
        res,
        json{{"type", "request"},
             {"request_id", request->id},
             {"request_type", request->type},
             {"payload",
              {{"message", request->message}, {"model", request->model}, {"session", request->session}}}});
}

void handleChunk(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    checkProtocolCall(ctx, req);
    if (!req.has_param("request_id")) throw HttpError(400, "request_id required");
    throwForPost(RelayManager::instance().pushResponseChunk(req.get_param_value("request_id"),
                                                            clientSecret(req), req.body));
    sendJson(res, json{{"ok", true}});
}

void handleDone(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    checkProtocolCall(ctx, req);
    const std::string requestId = JsonBody::parse(req).stringOr("request_id", "");
    if (requestId.empty()) throw HttpError(400, "request_id required");
    throwForPost(RelayManager::instance().finishResponse(requestId, clientSecret(req)));
    sendJson(res, json{{"ok", true}});
}

void handleDisconnect(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    checkProtocolCall(ctx, req);
    const std::string clientId = JsonBody::parse(req).stringOr("client_id", "");
    RelayManager& manager = RelayManager::instance();
    if (!clientId.empty() && manager.isRelayClient(clientId)) {
        if (!manager.authenticate(clientId, clientSecret(req))) throw HttpError(401, "unknown relay client");
        manager.disconnectClient(clientId);
        LogBuffer::instance().info(kCategory, "Client disconnected", json{{"client_id", clientId}});
    }
    sendJson(res, json{{"ok", true}});
}

void handleClients(const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (const RelayClientInfo& c : RelayManager::instance().getClients()) {
        list.push_back(json{{"id", c.id},
                            {"label", c.label},
                            {"version", c.version},
                            {"workspace", c.workspace},
                            {"connected", c.connected},
                            {"connected_at", c.connected_at},
                            {"last_seen", c.last_seen}});
    }
    sendJson(res, json{{"clients", std::move(list)}});
}

void handleChat(const httplib::Request& req, httplib::Response& res) {
    checkRelayedChatAllowed(req);
    const std::string clientId = req.matches[1];
    const JsonBody body = JsonBody::parse(req);
    auto request = RelayManager::instance().queueChatRequest(
        clientId, body.stringOr("message", ""), body.stringOr("model", ""), body.stringOr("session", ""));
    if (!request) throw HttpError(502, "relay client not connected");
    streamRelayedAnswer(res, std::move(request));
}

}  // namespace

void checkRelayedChatAllowed(const httplib::Request& req) {
    if (!MasterKeyManager::hasAnyPasswordSet() && !isLoopbackAddress(req.remote_addr))
        throw HttpError(403, "relayed chats from other machines need a password on this server first");
}

void streamRelayedAnswer(httplib::Response& res, std::shared_ptr<RelayRequest> request) {
    res.set_header("Connection", "keep-alive");
    streamEvents(res, relayAnswerStream(std::move(request), RelayFailedEnding::OwnEvent));
}

void registerRelayRoutes(httplib::Server& server, ServerContext ctx) {
    bindRoutes(server, ctx,
               {
                   {Method::Post, "/api/relay/register", handleRegister},
                   {Method::Get, "/api/relay/poll", handlePoll},
                   {Method::Post, "/api/relay/chunk", handleChunk},
                   {Method::Post, "/api/relay/done", handleDone},
                   {Method::Post, "/api/relay/disconnect", handleDisconnect},
                   // The two routes below pass the sign-in gate like any other API path.
                   {Method::Get, "/api/relay/clients", handleClients},
                   {Method::Post, "/api/relay/chat/([^/]+)", handleChat},
               });
}

}  // namespace kelvox
