#pragma once
// Route registration. Every route file exposes one function named after its
// area that only registers handlers on `server` (no threads, no files); the
// server calls them in this order, once, while setting up. A handler that
// needs the context keeps its own copy.
#include "server/ServerContext.h"

namespace httplib {
class Server;
}

namespace kelvox {

void registerAuthRoutes(httplib::Server& server, ServerContext context);
void registerChatRoutes(httplib::Server& server, ServerContext context);
void registerFileRoutes(httplib::Server& server, ServerContext context);
void registerToolRoutes(httplib::Server& server, ServerContext context);
void registerDataRoutes(httplib::Server& server, ServerContext context);
void registerSettingsRoutes(httplib::Server& server, ServerContext context);
void registerInfraRoutes(httplib::Server& server, ServerContext context);
void registerDBRoutes(httplib::Server& server, ServerContext context);
void registerKnowledgeRoutes(httplib::Server& server, ServerContext context);
void registerAppRoutes(httplib::Server& server, ServerContext context);
void registerAppDBRoutes(httplib::Server& server, ServerContext context);
void registerServiceRoutes(httplib::Server& server, ServerContext context);
void registerSystemRoutes(httplib::Server& server, ServerContext context);
void registerRelayRoutes(httplib::Server& server, ServerContext context);
void registerSubAgentRoutes(httplib::Server& server, ServerContext context);
void registerBatchRoutes(httplib::Server& server, ServerContext context);

}  // namespace kelvox
