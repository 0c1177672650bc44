#include "server/HttpServer.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "core/Database.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/Paths.h"
#include "relay/RelayAnswerStream.h"
#include "relay/RelayManager.h"
#include "security/MasterKeyManager.h"
#include "server/ConnectionGuard.h"
#include "server/ExactRoutes.h"
#include "server/ServeWiring.h"
#include "server/ServerContext.h"
#include "server/ServerHelpers.h"
#include "server/SetupLink.h"

namespace kelvox {

// What the server object owns for its routes: the HTTP library's server and
// the small chat state. Its address never changes while the server lives, so
// the context's pointers into it stay valid.
struct ServerState {
    std::atomic<bool> chatCancelled{false};
    std::atomic<bool> chatBusy{false};
    std::atomic<std::uint64_t> sessionPromptTokens{0};
    std::atomic<std::uint64_t> sessionCompletionTokens{0};
    AskUserState askUser;
    StopHooks stopHooks;
    ExactRoutes exactRoutes;
    // Last, so it goes first: its handlers own the chat runs, which use the
    // fields above until the handlers' destruction has joined them.
    GuardedHttpServer server;
};

namespace {

constexpr int kPortsToTry = 20;
// Connections the kernel queues while the accept thread is busy; a full queue
// drops new connections, whose clients then wait a second to try again.
constexpr int kListenBacklog = 512;

// The library listens with a compiled-in backlog of 5 and keeps its listening
// socket to itself; a derived class may read the descriptor, and listening
// again on a listening socket only changes its backlog.
struct ListeningSocket : httplib::Server {
    static bool setBacklog(httplib::Server& server, int backlog) {
        const auto fd = (server.*(&ListeningSocket::svr_sock_)).load();
        return fd != INVALID_SOCKET && ::listen(fd, backlog) == 0;
    }
};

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
    ctx.stopHooks = &state_->stopHooks;
    ctx.exactRoutes = &state_->exactRoutes;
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
    const ServerContext ctx = context();
    try {
        setUpServing(state_->server, ctx);
    } catch (const std::exception& e) {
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
        startBackground(ctx);

        inListen_ = true;
        // A stop() that came before this point is seen here; one that comes
        // later waits for the listen to begin and then ends it.
        if (!stopRequested_) state_->server.listen_after_bind();
        inListen_ = false;
    }
    stopBackground();
    running_ = false;
    return bound;
}

bool HttpServer::bindPort() {
    const ServeConfig settings = config_.snapshot();
    const int port = actualPort_.load();
    if (state_->server.bind_to_port(settings.host, port)) {
        if (!ListeningSocket::setBacklog(state_->server, kListenBacklog)) {
            spdlog::warn("Cannot lengthen the listen queue: {}", std::strerror(errno));
        }
        return true;
    }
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
    // Open streams end: the ask-user wait watches this flag, and every run
    // in progress is cancelled (its running tool's processes are killed and
    // its stream ends with a cancelled "done").
    state_->chatCancelled = true;
    state_->stopHooks.runAll();
    {
        std::lock_guard<std::mutex> lock(state_->askUser.mutex);
    }
    state_->askUser.cv.notify_all();
    // Relay polls and relayed streams end too.
    RelayManager::instance().endWaits();
    joinRelayAnswerStreams();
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

}  // namespace kelvox
