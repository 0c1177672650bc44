// Node routes: the node list (rows of `nodes` and the relay clients), adding
// a node with a background connection test, testing and health-checking
// nodes, removing one, chatting with a node (directly or through the relay)
// and the page proxy to a node's own web UI.
//
// Adding and removing a node, its chat and its proxy need an administrator:
// the last two act on the node with its stored administrator token. The
// token is never returned or logged. The proxy reaches only connected nodes,
// and its pages carry a sandboxing Content-Security-Policy and nosniff, so a
// node's page never runs with this instance's origin.
#include "infra/RoutesNodes.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/EventStreamQueue.h"
#include "core/Json.h"
#include "infra/NodeClient.h"
#include "infra/NodeInfo.h"
#include "infra/NodeRelay.h"
#include "server/ChatStream.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/ServerContext.h"
#include "server/ServerHelpers.h"

namespace kelvox {

namespace {

constexpr const char* kProxySandbox = "sandbox allow-scripts allow-forms allow-popups";

// The domain may carry an http:// or https:// prefix (it picks the scheme);
// after it, only a host.
std::string validateDomain(const std::string& domain) {
    std::string host = domain;
    for (const char* prefix : {"https://", "http://"})
        if (host.rfind(prefix, 0) == 0) {
            host.erase(0, std::char_traits<char>::length(prefix));
            break;
        }
    return validateNodeHost(host, "domain");
}

// GET /api/nodes
void handleList(const httplib::Request&, httplib::Response& res) {
    json nodes = listNodeRows();
    for (const RelayNodeEntry& c : relayClientsForNodes()) {
        nodes.push_back(json{{"id", c.id},
                             {"ip", "relay"},
                             {"port", 0},
                             {"domain", ""},
                             {"label", c.label + " (relay)"},
                             {"status", c.connected ? node_status::kConnected : node_status::kUnreachable},
                             {"version", c.version},
                             {"workspace", c.workspace},
                             {"last_seen", std::to_string(c.last_seen)},
                             {"added_at", std::to_string(c.connected_at)},
                             {"is_relay", true}});
    }
    sendJson(res, json{{"nodes", std::move(nodes)}});
}

// The first check of a node added by hand, on its own detached thread.
void connectionTest(NodeInfo node) {
    const NodeHealthResult health = NodeClient(node).checkHealth();
    const std::string status = classifyHealth(health);
    try {
        updateNodeStatus(node.id, status, health.latency_ms, health.version, health.workspace,
                         nodeNowSeconds());
        recordNodeAdded(node.id, health.latency_ms, status, nodeNowSeconds());
    } catch (const std::exception& e) {
        spdlog::warn("Node {} connection test not recorded: {}", node.id, e.what());
    }
    spdlog::info("Node {} connection test: {} ({}ms)", node.label, status, health.latency_ms);
}

// POST /api/nodes
void handleAdd(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    requireAdmin(req, ctx.keyManager);
    const JsonBody body = JsonBody::parse(req);
    NodeInfo node;
    node.ip = body.stringOr("ip", "");
    node.port = static_cast<int>(body.integer("port", 8080, 1, 65535));
    node.label = body.stringOr("label", node.ip);
    node.domain = body.stringOr("domain", "");
    node.username = body.stringOr("username", "");
    node.auth_token = body.stringOr("password", "");
    if (node.ip.empty()) throw HttpError(400, "ip required");
    if (std::string why = validateNodeHost(node.ip, "ip"); !why.empty()) throw HttpError(400, why);
    if (!node.domain.empty())
        if (std::string why = validateDomain(node.domain); !why.empty()) throw HttpError(400, why);
    node.id = genNodeId();
    try {
        insertTestingNode(node, nodeNowSeconds());
    } catch (const std::exception& e) {
        throw HttpError(500, e.what());
    }
    std::thread(connectionTest, node).detach();
    sendJson(res, json{{"node", nodeRow(node.id)}});
}

// DELETE /api/nodes/<id>
void handleRemove(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    requireAdmin(req, ctx.keyManager);
    removeNode(req.matches[1], nodeNowSeconds());
    sendJson(res, json{{"removed", true}});
}

// Checks one node and stores the outcome; a failed store is logged.
std::string checkAndStore(const NodeInfo& node, NodeHealthResult& health) {
    health = NodeClient(node).checkHealth();
    const std::string status = classifyHealth(health);
    try {
        updateNodeStatus(node.id, status, health.latency_ms, health.version, health.workspace,
                         nodeNowSeconds());
    } catch (const std::exception& e) {
        spdlog::warn("Node {} status not stored: {}", node.id, e.what());
    }
    return status;
}

// POST /api/nodes/<id>/test
void handleTest(const httplib::Request& req, httplib::Response& res) {
    NodeInfo node;
    if (!loadNode(req.matches[1], node)) throw HttpError(404, "node not found");
    NodeHealthResult health;
    const std::string status = checkAndStore(node, health);
    json reply{{"status", status},
               {"latency_ms", health.latency_ms},
               {"version", health.version},
               {"workspace", health.workspace},
               {"reachable", health.reachable},
               {"is_kelvox", health.healthy},
               {"auth_ok", health.auth_ok}};
    if (!health.status.empty()) reply["error"] = health.status;
    sendJson(res, reply);
}

// GET /api/nodes/health
void handleHealthAll(const httplib::Request&, httplib::Response& res) {
    json results = json::array();
    for (const NodeInfo& node : loadAllNodes()) {
        NodeHealthResult health;
        const std::string status = checkAndStore(node, health);
        results.push_back(json{{"id", node.id},
                               {"label", node.label},
                               {"status", status},
                               {"latency_ms", health.latency_ms},
                               {"version", health.version}});
    }
    sendJson(res, json{{"results", std::move(results)}});
}

struct ChatFields {
    std::string message;
    std::string model;
    std::string session;
};

ChatFields readChat(const httplib::Request& req) {
    const JsonBody body = JsonBody::parse(req);
    ChatFields f{body.stringOr("message", ""), body.stringOr("model", ""), body.stringOr("session", "")};
    if (f.message.empty()) throw HttpError(400, "message required");
    return f;
}

// The direct node chats running now, each with its own abort flag. The chat
// stop route raises the server's chat-cancel flag, which every running node
// chat watches; only a chat through /api/chat lowers it. A node chat that
// starts while the flag is still up and no local chat runs takes it for a
// leftover of an earlier stop: it first passes the stop on to every node chat
// already running (so none of them misses it) and then lowers the flag, so a
// stop never aborts the chats started after it.
struct RunningNodeChats {
    std::mutex mutex;  // guards chats
    std::set<std::shared_ptr<std::atomic<bool>>> chats;
};

RunningNodeChats& runningNodeChats() {
    static RunningNodeChats* running = new RunningNodeChats;
    return *running;
}

std::shared_ptr<std::atomic<bool>> startNodeChat(const ServerContext& ctx) {
    auto own = std::make_shared<std::atomic<bool>>(false);
    RunningNodeChats& running = runningNodeChats();
    std::lock_guard<std::mutex> lock(running.mutex);
    const bool localChat = ctx.chatBusy != nullptr && ctx.chatBusy->load();
    if (ctx.chatCancelled != nullptr && ctx.chatCancelled->load() && !localChat) {
        for (const auto& chat : running.chats) chat->store(true);
        ctx.chatCancelled->store(false);
    }
    running.chats.insert(own);
    return own;
}

void endNodeChat(const std::shared_ptr<std::atomic<bool>>& own) {
    RunningNodeChats& running = runningNodeChats();
    std::lock_guard<std::mutex> lock(running.mutex);
    running.chats.erase(own);
}

// POST /api/nodes/<id>/chat
void handleChat(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    requireAdmin(req, ctx.keyManager);
    const std::string id = req.matches[1];
    if (isRelayNode(id)) {
        const ChatFields f = readChat(req);
        const NodeRelayHooks hooks = nodeRelayHooks();
        std::shared_ptr<EventStreamQueue> answer;
        if (hooks.queueChat) answer = hooks.queueChat(id, f.message, f.model, f.session);
        if (!answer) throw HttpError(502, "relay client not connected");
        res.set_header("Connection", "keep-alive");
        return streamEvents(res, std::move(answer));
    }
    NodeInfo node;
    if (!loadNode(id, node)) throw HttpError(404, "node not found");
    const ChatFields f = readChat(req);
    auto queue = std::make_shared<ChatEventQueue>();
    std::shared_ptr<std::atomic<bool>> own = startNodeChat(ctx);
    std::atomic<bool>* cancel = ctx.chatCancelled;
    std::thread([queue, node, f, id, cancel, own] {
        const bool ok = NodeClient(node).proxyChatStream(
            f.message, f.model, f.session, [queue](std::string piece) { queue->emitRaw(std::move(piece)); },
            [cancel, own] { return own->load() || (cancel != nullptr && cancel->load()); });
        endNodeChat(own);
        queue->emit(json{{"node_id", id}, {"success", ok}, {"type", "node_done"}});
        queue->close();
    }).detach();
    streamEvents(res, std::move(queue));
}

// The node path of a proxy request, each byte outside the unreserved set and
// "/" percent-encoded again, so nothing of it turns into a query, a fragment
// or another request line at the node.
std::string encodeNodePath(const std::string& rest) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "/";
    for (unsigned char c : rest) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Inserts `prefix` before the "/" of every `needle` + "/" occurrence; with
// `skipPrefixed`, values that already start with the prefix stay.
void insertPrefix(std::string& body, const std::string& needle, const std::string& prefix,
                  bool skipPrefixed) {
    std::size_t pos = 0;
    while ((pos = body.find(needle + "/", pos)) != std::string::npos) {
        const std::size_t slash = pos + needle.size();
        if (skipPrefixed && body.compare(slash, prefix.size(), prefix) == 0) {
            pos = slash + prefix.size();
            continue;
        }
        body.insert(slash, prefix);
        pos = slash + prefix.size();
    }
}

std::string rewriteHtml(std::string body, const std::string& id) {
    const std::string prefix = "/api/nodes/" + id + "/proxy";
    insertPrefix(body, "src=\"", prefix, true);
    insertPrefix(body, "href=\"", prefix, true);
    insertPrefix(body, "fetch('", prefix, false);
    insertPrefix(body, "fetch(\"", prefix, false);
    return body;
}

// The node of a proxy request, when it exists and is connected.
enum class ProxyTarget { Found, Missing, NotConnected };
ProxyTarget proxyNode(const std::string& id, NodeInfo& node) {
    if (!loadNode(id, node)) return ProxyTarget::Missing;
    return node.status == node_status::kConnected ? ProxyTarget::Found : ProxyTarget::NotConnected;
}

// GET /api/nodes/<id>/proxy/<path>
void handleProxyGet(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    requireAdmin(req, ctx.keyManager);
    const std::string id = req.matches[1];
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", kProxySandbox);
    NodeInfo node;
    switch (proxyNode(id, node)) {
        case ProxyTarget::Missing:
            res.status = 404;
            return res.set_content("Node not found", "text/plain");
        case ProxyTarget::NotConnected:
            res.status = 502;
            return res.set_content("Node not connected", "text/plain");
        case ProxyTarget::Found:
            break;
    }
    std::string contentType;
    std::string body = NodeClient(node).proxyRawGet(encodeNodePath(req.matches[2]), contentType);
    if (body.empty() && contentType.empty()) {
        res.status = 502;
        return res.set_content("Could not reach node", "text/plain");
    }
    if (contentType.find("text/html") != std::string::npos) body = rewriteHtml(std::move(body), id);
    if (contentType.empty()) contentType = "application/octet-stream";
    res.status = 200;
    res.set_content(std::move(body), contentType);
}

// POST /api/nodes/<id>/proxy/<path>
void handleProxyPost(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    requireAdmin(req, ctx.keyManager);
    NodeInfo node;
    switch (proxyNode(req.matches[1], node)) {
        case ProxyTarget::Missing:
            throw HttpError(404, "node not found");
        case ProxyTarget::NotConnected:
            throw HttpError(502, "node not connected");
        case ProxyTarget::Found:
            break;
    }
    json value = parseRequestJson(req);
    if (value.is_discarded()) value = json::object();
    sendJson(res, NodeClient(node).proxyPost(encodeNodePath(req.matches[2]), value));
}

}  // namespace

void registerNodeRoutes(httplib::Server& server, ServerContext ctx) {
    bindRoutes(server, ctx,
               {
                   {Method::Get, "/api/nodes", handleList},
                   {Method::Post, "/api/nodes", handleAdd},
                   {Method::Delete, "/api/nodes/([^/]+)", handleRemove},
                   {Method::Post, "/api/nodes/([^/]+)/test", handleTest},
                   {Method::Get, "/api/nodes/health", handleHealthAll},
                   {Method::Post, "/api/nodes/([^/]+)/chat", handleChat},
               });
}

void registerNodeProxyRoutes(httplib::Server& server, ServerContext ctx) {
    bindRoutes(server, ctx,
               {
                   {Method::Get, "/api/nodes/([^/]+)/proxy/(.*)", handleProxyGet},
                   {Method::Post, "/api/nodes/([^/]+)/proxy/(.*)", handleProxyPost},
               });
}

}  // namespace kelvox
