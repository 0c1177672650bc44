#pragma once
// The node routes (registry, node chat, page proxy); registerInfraRoutes
// calls this at their place in its order.
namespace httplib {
class Server;
}

namespace kelvox {

struct ServerContext;

// The registry and node chat routes.
void registerNodeRoutes(httplib::Server& server, ServerContext context);
// The two page proxy routes (GET, then POST), registered last.
void registerNodeProxyRoutes(httplib::Server& server, ServerContext context);

}  // namespace kelvox
