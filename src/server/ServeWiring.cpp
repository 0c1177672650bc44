#include "server/ServeWiring.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/ModelRegistry.h"
#include "agent/SubAgentRunner.h"
#include "batch/BatchPoller.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/StopToken.h"
#include "infra/MeshManager.h"
#include "relay/RelayClient.h"
#include "relay/RelayManager.h"
#include "relay/RelayNodeHooks.h"
#include "server/RequestPipeline.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "server/UiRoutes.h"
#include "server/WorkerPool.h"
#include "services/ServiceManager.h"
#include "session/SubAgentManager.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Requests one connection may carry: a polling page or client keeps its
// connection instead of opening a new one every few requests.
constexpr std::size_t kKeepAliveRequests = 1000;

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
    registerAppRoutes(server, ctx);
    registerAppDBRoutes(server, ctx);
    registerServiceRoutes(server, ctx);
    registerSystemRoutes(server, ctx);
    registerRelayRoutes(server, ctx);
    registerSubAgentRoutes(server, ctx);
    registerBatchRoutes(server, ctx);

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
    server.set_keep_alive_max_count(kKeepAliveRequests);
    // A restarted server gets its port back while connections it closed are
    // still in TIME_WAIT (relay clients and peers know it by that port); and
    // unlike the library's default SO_REUSEPORT, no second live server can
    // share the port.
    server.set_socket_options([](int sock) {
        int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    });
    // Idle workers beyond the minimum end after a while, so threads and
    // memory come back after bursts and streams.
    server.new_task_queue = [] {
        return new WorkerPool(WorkerPool::defaultMinThreads(), WorkerPool::kMaxThreads,
                              scaledInterval(WorkerPool::kIdleTime));
    };
    installPreRoutingHandler(server, ctx.keyManager, settings.host, ctx.exactRoutes);
    installErrorHandlers(server);
    registerRoutes(server, ctx);
    // Relay clients registered here show among the nodes.
    installNodeRelayHooks();
    installResponseLogger(server);
}

void startBackground(const ServerContext& ctx) {
    // Sub-agents run from here on, with copies of these settings; tasks an
    // earlier process left unfinished are closed first.
    SubAgentManager::instance().failInterruptedTasks();
    SubAgentManager::instance().setRunner(makeSubAgentRunner());
    SubAgentManager::instance().setServeConfig(ctx.config);
    // Services a killed server left marked running are reset first, so a
    // start after a crash launches exactly one copy.
    ServiceManager::instance().resetStaleRows();
    const int port = ctx.actualPort != nullptr ? ctx.actualPort->load() : 0;
    MeshManager::instance().start(port);
    // The poller reads the live settings through the source the batch routes installed.
    BatchPoller::instance().start();
    const ServeConfig settings = ctx.config->snapshot();
    if (settings.node_role == "server" && !settings.relay_token.empty())
        RelayManager::instance().setAcceptToken(settings.relay_token);
    if (settings.node_role == "client" && !settings.relay_server.empty())
        RelayClient::instance().start(settings.relay_server, settings.relay_token, port);
}

void stopBackground() {
    RelayClient::instance().stop();
    BatchPoller::instance().stop();
    MeshManager::instance().stop();
    ServiceManager::instance().shutdown();
    // Sub-agents: no new spawns, running ones are cancelled and given a
    // moment to record their end before the process goes on to exit.
    SubAgentManager::instance().shutdown(std::chrono::seconds(10));
}

}  // namespace kelvox
