#include "server/ServeWiring.h"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/ModelRegistry.h"
#include "agent/SubAgentRunner.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "server/RequestPipeline.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "server/UiRoutes.h"
#include "server/WorkerPool.h"
#include "session/SubAgentManager.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// The user's custom tools: each "<name>.json" in ~/.kelvox/custom_tools whose
// name starts "custom_" and whose script "<name>.py" sits beside it.
void loadCustomTools() {
    const fs::path folder = fs::path(userHomeDirectoryOrFallback()) / ".kelvox" / "custom_tools";
    std::error_code ec;
    if (!fs::exists(folder, ec)) return;
    // A path that exists but cannot be listed is a start-up failure.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        try {
            std::string content;
            if (!readFile(entry.path().string(), content)) continue;
            json file = parseJsonBounded(content);
            std::string name = jsonString(file, "name");
            // The script must sit in this folder: a name is a plain file name.
            if (name.rfind("custom_", 0) != 0 || name.find('/') != std::string::npos) continue;
            if (!fs::is_regular_file(folder / (name + ".py"), ec)) continue;
            json description = file.is_object() && file.contains("description") ? file["description"] : json("");
            json parameters = file.is_object() && file.contains("parameters") ? file["parameters"] : json::object();
            if (!description.is_string()) continue;
            ToolRegistry::registerCustomTool(json{
                {"type", "function"},
                {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}},
            });
        } catch (const std::exception&) {
            // A bad definition is skipped; the others still load.
        }
    }
}

void registerRoutes(httplib::Server& server, const ServerContext& ctx) {
    // The route files, in this order (the first matching pattern wins):
    registerAuthRoutes(server, ctx);
    registerChatRoutes(server, ctx);
    registerFileRoutes(server, ctx);
    registerToolRoutes(server, ctx);
    registerDataRoutes(server, ctx);
    registerSettingsRoutes(server, ctx);
    registerInfraRoutes(server, ctx);
    registerDBRoutes(server, ctx);
    registerKnowledgeRoutes(server, ctx);
    // registerAppRoutes(server, ctx);      (apps)
    // registerAppDBRoutes(server, ctx);    (apps)
    // registerServiceRoutes(server, ctx);  (services)
    registerSystemRoutes(server, ctx);
    // registerRelayRoutes(server, ctx);    (relay)
    registerSubAgentRoutes(server, ctx);
    // registerBatchRoutes(server, ctx);    (batch)

    // No page route below may answer an API path.
    registerApiNotFound(server);
    // App pages, then the UI chosen once here (compiled-in or a folder, with
    // its theme): GET "/ui/(.+)" when a folder is used, GET "/" and the GET
    // fallback, which stays the last GET route.
    registerAppPageRoute(server);
    registerUiRoutes(server, chooseUi(ctx.config->snapshot()));
}

}  // namespace

void setUpServing(httplib::Server& server, const ServerContext& ctx) {
    ctx.config->update([](ServeConfig& c) { mergeServeDiskIntoConfig(c); });
    const ServeConfig settings = ctx.config->snapshot();
    if (!settings.xai_api_key.empty()) ModelRegistry::fetchFromApi(settings.xai_api_key);
    ToolRegistry::registerAll();
    loadCustomTools();

    // Replies go out as header and body writes: without this, a keep-alive
    // client's delayed acknowledgement holds every reply back by ~40 ms.
    server.set_tcp_nodelay(true);
    server.new_task_queue = [] { return new WorkerPool(WorkerPool::defaultMinThreads(), WorkerPool::kMaxThreads); };
    installPreRoutingHandler(server, ctx.keyManager, settings.host);
    installErrorHandlers(server);
    registerRoutes(server, ctx);
    installResponseLogger(server);
}

void startBackground(const ServerContext& ctx) {
    // Sub-agents run from here on, with copies of these settings; tasks an
    // earlier process left unfinished are closed first.
    SubAgentManager::instance().failInterruptedTasks();
    SubAgentManager::instance().setRunner(makeSubAgentRunner());
    SubAgentManager::instance().setServeConfig(ctx.config);
    // services: start (slot)
    // mesh manager: start (slot)
    // batch poller: settings copy, then start (slot)
    // relay accept token: role "server" with a relay token (slot)
    // relay client: role "client" with a relay server (slot)
}

void stopBackground() {
    // relay client: stop (slot)
    // batch poller: stop (slot)
    // mesh manager: stop (slot)
    // services: stop (slot)
    // Sub-agents: no new spawns, running ones are cancelled and given a
    // moment to record their end before the process goes on to exit.
    SubAgentManager::instance().shutdown(std::chrono::seconds(10));
}

}  // namespace kelvox
