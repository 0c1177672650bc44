// Infrastructure routes: this instance's health reply, read by peers and by
// the server launcher of the tests. Node, cloud and mesh routes join here.
#include <httplib.h>

#include "core/Json.h"
#include "server/HttpReply.h"
#include "server/Routes.h"

namespace kelvox {

namespace {

// The version text peers see in the health reply.
constexpr const char* kHealthVersion = "2.3.3";

void handleHealth(const ServerContext& ctx, httplib::Response& res) {
    const int port = ctx.actualPort != nullptr ? ctx.actualPort->load() : 0;
    const std::string workspace = ctx.config != nullptr ? ctx.config->snapshot().workspace : std::string();
    sendJson(res, json{{"port", port}, {"status", "ok"}, {"uptime_s", 0}, {"version", kHealthVersion},
                       {"workspace", workspace}});
}

}  // namespace

void registerInfraRoutes(httplib::Server& server, ServerContext ctx) {
    server.Get("/api/health", [ctx](const httplib::Request&, httplib::Response& res) { handleHealth(ctx, res); });
}

}  // namespace kelvox
