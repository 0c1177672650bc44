// Infrastructure routes: this instance's health reply, read by peers and by
// the server launcher of the tests, and the Vultr API key that the cloud
// routes use; the cloud routes (RoutesCloud.cpp), the node routes
// (RoutesNodes.cpp) and the mesh sync route (RoutesMesh.cpp) register from here.
//
// The Vultr key is kept twice: in the settings file (0600), which is what the
// key lookup reads first, and in the vault when the installation has a vault
// pass phrase. A write that fails is answered as a failure; the key itself
// never reaches a reply or the log.
#include <httplib.h>

#include <exception>
#include <optional>
#include <string>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/ServeSettings.h"
#include "infra/RoutesCloud.h"
#include "infra/RoutesNodes.h"
#include "security/MasterKeyManager.h"
#include "security/VaultStorage.h"
#include "server/ExactRoutes.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerContext.h"
#include "server/ServerHelpers.h"

namespace kelvox {

namespace {

// The version text peers see in the health reply.
constexpr const char* kHealthVersion = "2.3.3";

constexpr const char* kVultrKeyName = "vultr_api_key";

// Who asks for the health reply: while there are no accounts everyone counts
// as signed in; afterwards a caller without a bearer token is a stranger, and
// one whose token is no live session is refused.
enum class HealthCaller { SignedIn, Stranger, BadToken };

HealthCaller healthCaller(const ServerContext& ctx, const httplib::Request& req) {
    if (ctx.keyManager == nullptr || !MasterKeyManager::isConfiguredCached()) return HealthCaller::SignedIn;
    const std::string token = bearerToken(req);
    if (token.empty()) return HealthCaller::Stranger;
    return ctx.keyManager->validateSession(token) ? HealthCaller::SignedIn : HealthCaller::BadToken;
}

// The health reply. Peers that present a token learn here whether it is
// accepted (401 when not); the workspace folder goes only to signed-in callers.
void handleHealth(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const HealthCaller caller = healthCaller(ctx, req);
    if (caller == HealthCaller::BadToken) return sendError(res, 401, "authentication required");
    const int port = ctx.actualPort != nullptr ? ctx.actualPort->load() : 0;
    const bool withWorkspace = ctx.config != nullptr && caller == HealthCaller::SignedIn;
    // Peers and pages poll this: each worker thread keeps the last reply it
    // wrote and writes it anew only when the port, the caller's kind or the
    // settings (by their generation) changed.
    struct Cached {
        const LiveServeConfig* config = nullptr;
        std::uint64_t generation = 0;
        int port = 0;
        bool withWorkspace = false;
        std::string body;
    };
    thread_local Cached cached;
    const std::uint64_t generation = ctx.config != nullptr ? ctx.config->generation() : 0;
    if (cached.body.empty() || cached.config != ctx.config || cached.generation != generation ||
        cached.port != port || cached.withWorkspace != withWorkspace) {
        std::string workspace;
        if (withWorkspace) ctx.config->read([&](const ServeConfig& config) { workspace = config.workspace; });
        cached = Cached{ctx.config, generation, port, withWorkspace,
                        R"({"port":)" + std::to_string(port) + R"(,"status":"ok","uptime_s":0,"version":")" +
                            kHealthVersion + R"(","workspace":)" + dumpJson(json(workspace)) + "}"};
    }
    res.status = 200;
    res.set_content(cached.body, "application/json");
}

// True when the vault holds an entry of that name; an unreadable vault holds
// none (the key lookup cannot read it either).
bool vaultHasEntry(const std::string& name) {
    try {
        for (const VaultEntry& entry : VaultStorage::listEntries())
            if (entry.name == name) return true;
    } catch (const std::exception&) {
    }
    return false;
}

// POST /api/vultr/key {"api_key"}
void handleStoreVultrKey(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    requireAdmin(req, ctx.keyManager);
    const std::string key = JsonBody::parse(req).stringOr("api_key", "");
    if (key.empty()) return sendError(res, 400, "api_key required");

    // Without a pass phrase the vault cannot be written; the settings file
    // alone then holds the key.
    if (std::optional<std::string> passPhrase = VaultStorage::defaultPassPhrase()) {
        std::string why;
        if (!VaultStorage::store(*passPhrase, kVultrKeyName, "vultr", key, &why))
            return sendError(res, 500, "failed to store the Vultr API key in the vault: " + why);
    }
    std::string why;
    const bool saved = updateServeSettingsJson(
        [&](json& settings) {
            settings[kVultrKeyName] = key;
            return true;
        },
        &why);
    if (!saved) return sendError(res, 500, "failed to save the Vultr API key: " + why);

    LogBuffer::instance().info("settings", "Vultr API key configured");
    sendJson(res, json{{"saved", true}});
}

// GET /api/vultr/key/status
void handleVultrKeyStatus(const httplib::Request&, httplib::Response& res) {
    sendJson(res, json{{"configured", !getVultrApiKey().empty()}});
}

// DELETE /api/vultr/key. A key given by VULTR_API_KEY stays in force.
void handleRemoveVultrKey(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    requireAdmin(req, ctx.keyManager);
    if (vaultHasEntry(kVultrKeyName)) {
        std::string why;
        if (!VaultStorage::remove(VaultStorage::defaultPassPhrase().value_or(std::string()), kVultrKeyName, &why))
            return sendError(res, 500, "failed to remove the Vultr API key from the vault: " + why);
    }
    std::string why;
    const bool saved = updateServeSettingsJson([](json& settings) { return settings.erase(kVultrKeyName) > 0; }, &why);
    if (!saved) return sendError(res, 500, "failed to remove the Vultr API key: " + why);
    sendJson(res, json{{"removed", true}});
}

}  // namespace

void registerInfraRoutes(httplib::Server& server, ServerContext ctx) {
    registerExactGet(server, ctx.exactRoutes, "/api/health",
                     [ctx](const httplib::Request& req, httplib::Response& res) { handleHealth(ctx, req, res); });
    registerCloudRoutes(server, ctx);
    bindRoutes(server, ctx,
               {
                   {Method::Post, "/api/vultr/key", handleStoreVultrKey},
                   {Method::Get, "/api/vultr/key/status", handleVultrKeyStatus},
                   {Method::Delete, "/api/vultr/key", handleRemoveVultrKey},
               });
    registerNodeRoutes(server, ctx);
    registerMeshRoutes(server, ctx);
    registerNodeProxyRoutes(server, ctx);
}

}  // namespace kelvox
