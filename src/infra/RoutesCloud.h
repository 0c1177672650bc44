#pragma once
// The cloud routes (Vultr plans, regions, OS images, account, instances,
// deploy and destroy) and the mesh sync route; registerInfraRoutes calls
// these at their place in its order.
namespace httplib {
class Server;
}

namespace kelvox {

struct ServerContext;

void registerCloudRoutes(httplib::Server& server, ServerContext context);
void registerMeshRoutes(httplib::Server& server, ServerContext context);

}  // namespace kelvox
