// The mesh sync route: a peer pushes its connected nodes and gets this
// instance's whole node list back (MeshManager.h has the merge).
//
// Once any account exists the caller needs a live bearer session of this
// instance (the peer presents the token its node row for us holds); while no
// account has a password, only callers on this machine are served.
#include <httplib.h>

#include <stdexcept>
#include <string>

#include "core/Json.h"
#include "infra/MeshManager.h"
#include "infra/RoutesCloud.h"
#include "security/MasterKeyManager.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestPipeline.h"
#include "server/RouteTable.h"
#include "server/ServerContext.h"

namespace kelvox {

namespace {

// POST /api/mesh/sync {"nodes": [...], "source_id", "timestamp"}
void handleSync(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    if (MasterKeyManager::isConfigured()) {
        const std::string token = bearerToken(req);
        if (ctx.keyManager == nullptr || token.empty() || !ctx.keyManager->validateSession(token))
            throw HttpError(401, "authentication required");
    }
    if (!MasterKeyManager::hasAnyPasswordSet()) {
        const std::string host = ctx.config != nullptr ? ctx.config->snapshot().host : std::string();
        if (!isLocalCaller(req, host)) throw HttpError(403, std::string(kOpenGateRefusal));
    }
    const json message = parseJsonOrDiscarded(req.body);
    if (message.is_discarded()) throw HttpError(400, "invalid JSON");
    const int ownPort = ctx.actualPort != nullptr ? ctx.actualPort->load() : 0;
    json reply;
    try {
        reply = receiveSync(message, ownPort);
    } catch (const std::invalid_argument& e) {
        throw HttpError(400, e.what());
    }
    sendJson(res, reply);
}

}  // namespace

void registerMeshRoutes(httplib::Server& server, ServerContext ctx) {
    bindRoutes(server, ctx, {{Method::Post, "/api/mesh/sync", handleSync}});
}

}  // namespace kelvox
