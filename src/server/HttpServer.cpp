#include "server/HttpServer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/ModelRegistry.h"
#include "batch/BatchPoller.h"
#include "core/Database.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/Paths.h"
#include "infra/MeshManager.h"
#include "security/MasterKeyManager.h"
#include "server/RequestPipeline.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "server/SetupLink.h"
#include "server/UiRoutes.h"
#include "server/WorkerPool.h"
#include "services/ServiceManager.h"
#include "session/SubAgentManager.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

constexpr int kPortsToTry = 20;

void printError(const std::string& text) {
    std::string line = "Error: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool isWildcard(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// The host as it appears in a URL: wildcard binds are reached at localhost.
std::string urlHost(const std::string& host) {
    if (isWildcard(host)) return "localhost";
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

// The host for a link opened on another machine: the machine's name when
// every interface is bound.
std::string linkHost(const std::string& host) {
    if (!isWildcard(host)) return urlHost(host);
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') return name;
    return "localhost";
}

// Why `host`:`port` cannot be bound, found by trying it once more; nothing
// when it can be bound now.
std::optional<std::string> bindError(const std::string& host, int port) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return std::string("the host cannot be resolved (") + ::gai_strerror(rc) + ")";
    std::optional<std::string> error = std::string("the host has no address to bind");
    for (addrinfo* ai = found; ai != nullptr && error; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            error.reset();
        } else {
            error = std::strerror(errno);
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return error;
}

}  // namespace

HttpServer::HttpServer(ServeConfig config)
    : state_(std::make_unique<ServerState>()), config_(std::move(config)) {}

HttpServer::~HttpServer() {
    stop();
}

ServerContext HttpServer::context() {
    ServerContext ctx;
    ctx.config = &config_;
    ctx.keyManager = &keyManager_;
    ctx.chatCancelled = &state_->chatCancelled;
    ctx.chatBusy = &state_->chatBusy;
    ctx.sessionPromptTokens = &state_->sessionPromptTokens;
    ctx.sessionCompletionTokens = &state_->sessionCompletionTokens;
    ctx.actualPort = &actualPort_;
    ctx.askUser = &state_->askUser;
    return ctx;
}

bool HttpServer::start() {
    try {
        Database::instance().init();
    } catch (const std::exception& e) {
        printError("cannot open the database " + Database::filePath() + ": " + sanitizeUtf8(e.what()));
        return false;
    }
    removeStaleTemporaries(dataDirectory());
    keyManager_.loadSessionsFromDisk();
    try {
        setupRoutes();
    } catch (const std::exception& e) {
        SubAgentManager::instance().setServeConfig(nullptr);
        printError("cannot set up the server: " + sanitizeUtf8(e.what()));
        return false;
    }
    running_ = true;

    const ServeConfig settings = config_.snapshot();
    const int requested = settings.port;
    actualPort_ = findAvailablePort(requested, kPortsToTry);
    bool bound = bindPort();
    if (bound) {
        announce(requested);
        // Background components start here once they exist, in this order:
        //   mesh manager (start), batch poller (settings copy, then start),
        //   relay accept token (role "server" with a relay token),
        //   relay client (role "client" with a relay server).
        ServiceManager::instance().resetStaleRows();
        MeshManager::instance().start(actualPort_.load());
        BatchPoller::instance().start();

        inListen_ = true;
        // A stop() that came before this point is seen here; one that comes
        // later waits for the listen to begin and then ends it.
        if (!stopRequested_) state_->server.listen_after_bind();
        inListen_ = false;
    }
    // Background components stop here, whatever the role: relay client, then
    // batch poller, then mesh manager.
    BatchPoller::instance().stop();
    ServiceManager::instance().shutdown();
    MeshManager::instance().stop();
    // Sub-agents: no new spawns, running ones are cancelled and given a
    // moment to record their end before the process goes on to exit.
    SubAgentManager::instance().shutdown(std::chrono::seconds(10));
    running_ = false;
    return bound;
}

bool HttpServer::bindPort() {
    const ServeConfig settings = config_.snapshot();
    const int port = actualPort_.load();
    if (state_->server.bind_to_port(settings.host, port)) return true;
    std::string cause = bindError(settings.host, port).value_or("the address was busy or refused the bind");
    bool noneFree = true;
    for (int p = settings.port; p < settings.port + kPortsToTry && noneFree; ++p) {
        noneFree = bindError("0.0.0.0", p).has_value();
    }
    if (noneFree) {
        cause += "; none of ports " + std::to_string(settings.port) + "-" +
                 std::to_string(settings.port + kPortsToTry - 1) + " is free";
    }
    std::string text = "cannot listen on " + settings.host + ":" + std::to_string(port) + ": " + cause;
    spdlog::error("{}", text);
    LogBuffer::instance().error("system", "Kelvox server could not start",
                                json{{"host", sanitizeUtf8(settings.host)}, {"port", port}, {"error", cause}});
    printError(text);
    return false;
}

void HttpServer::announce(int requestedPort) {
    const ServeConfig settings = config_.snapshot();
    const int port = actualPort_.load();
    const bool moved = port != requestedPort;
    if (moved) {
        spdlog::warn("Port {} in use — binding to port {} instead", requestedPort, port);
        LogBuffer::instance().warn("system", "Port " + std::to_string(requestedPort) + " in use — binding to port " +
                                                 std::to_string(port) + " instead",
                                   json{{"requested_port", requestedPort}, {"port", port}});
    }
    LogBuffer::instance().info("system", "Kelvox server started",
                               json{{"port", port}, {"workspace", sanitizeUtf8(settings.workspace)}});
    const std::string url = "http://" + urlHost(settings.host) + ":" + std::to_string(port);
    spdlog::info("Kelvox serving at {}", url);

    std::string banner = "\nKelvox running at " + url + "  (Ctrl+C to stop)\n";
    banner += "Bound to " + settings.host + ":" + std::to_string(port);
    if (isWildcard(settings.host)) banner += " (all interfaces)";
    if (moved) banner += "; port " + std::to_string(requestedPort) + " was in use";
    banner += "\n";
    // No password yet: the one-time link that sets the server up from
    // another machine (the token is shown here only).
    if (!MasterKeyManager::hasAnyPasswordSet()) {
        const std::string token = SetupLink::instance().issue();
        if (!token.empty()) {
            banner += "First run from another machine: open http://" + linkHost(settings.host) + ":" +
                      std::to_string(port) + "/?setup=" + token +
                      "\n  to create the first account (with a password). This link works once.\n";
        }
    }
    banner += "\n";
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
}

void HttpServer::stop() {
    stopRequested_ = true;
    if (!running_.exchange(false)) return;
    // Open streams end: the chat worker and the ask-user wait watch this flag.
    state_->chatCancelled = true;
    {
        std::lock_guard<std::mutex> lock(state_->askUser.mutex);
    }
    state_->askUser.cv.notify_all();
    // The library's stop only works once it listens; until then start() sees
    // stopRequested_ and does not listen at all.
    while (inListen_.load()) {
        if (state_->server.is_running()) {
            state_->server.stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void HttpServer::setupRoutes() {
    httplib::Server& server = state_->server;
    config_.update([](ServeConfig& c) { mergeServeDiskIntoConfig(c); });
    const ServeConfig settings = config_.snapshot();
    if (!settings.xai_api_key.empty()) ModelRegistry::fetchFromApi(settings.xai_api_key);
    ToolRegistry::registerAll();
    loadCustomTools();

    // Replies go out as header and body writes: without this, a keep-alive
    // client's delayed acknowledgement holds every reply back by ~40 ms.
    server.set_tcp_nodelay(true);
    server.new_task_queue = [] { return new WorkerPool(WorkerPool::defaultMinThreads(), WorkerPool::kMaxThreads); };
    installPreRoutingHandler(server, &keyManager_, settings.host);
    installErrorHandlers(server);

    const ServerContext ctx = context();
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
    // registerRelayRoutes(server, ctx);
    registerSubAgentRoutes(server, ctx);
    registerBatchRoutes(server, ctx);

    // Sub-agents run from here on, with copies of these settings; tasks an
    // earlier process left unfinished are closed first.
    SubAgentManager::instance().failInterruptedTasks();
    SubAgentManager::instance().setServeConfig(&config_);

    // No page route below may answer an API path.
    registerApiNotFound(server);
    registerPageRoutes();
    installResponseLogger(server);
}

void HttpServer::registerPageRoutes() {
    // App pages, then the UI chosen once here (compiled-in or a folder, with
    // its theme): GET "/ui/(.+)" when a folder is used, GET "/" and the GET
    // fallback, which stays the last GET route.
    registerAppPageRoute(state_->server);
    registerUiRoutes(state_->server, chooseUi(config_.snapshot()));
}

void HttpServer::loadCustomTools() {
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

}  // namespace kelvox
