/*
 * Implements node-list merging and the background mesh loop. readEntry, entriesOf and acceptable
 * turn an untrusted JSON node list into rows: validated entries that are not yet known, not
 * already held at that address, not this instance and not removed by the user. receiveSync applies
 * them for an incoming request. The MeshManager thread runs health checks, peer sync and
 * provisioning promotion in cycles until stop_ is signalled. isOwnAddress compares a host against
 * loopback, unspecified and interface addresses.
 */
#include "infra/MeshManager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "infra/NodeClient.h"
#include "infra/NodeInfo.h"

namespace kelvox {

namespace {

// Both waits go through scaledInterval before use.
constexpr std::chrono::seconds kFirstCycleDelay{10};
constexpr std::chrono::seconds kCycleInterval{30};
// Ids longer than this are rejected; source ids in receiveSync are truncated to it instead.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxLabelBytes = 256;

struct SyncEntry {
    std::string id;
    std::string ip;
    // Kept when the entry has no port or a null one.
    int port = 8080;
    std::string domain;
    std::string label;  // the ip when the entry has none
    std::optional<std::int64_t> addedAt;
};

// Treats bytes below 0x20 and DEL (0x7f) as control characters.
bool hasControlChar(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// One entry of a node list, or nothing when it is no valid node.
std::optional<SyncEntry> readEntry(const json& element) {
    if (!element.is_object()) return std::nullopt;
    // A missing or null key leaves `out` as it was and counts as fine; a present non-string
    // rejects the whole entry.
    auto text = [&](const char* key, std::string& out) {
        auto it = element.find(key);
        if (it == element.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    SyncEntry e;
    std::string label;
    if (!text("id", e.id) || !text("ip", e.ip) || !text("domain", e.domain) || !text("label", label))
        return std::nullopt;
    // An id must be non-empty, at most 128 bytes, free of control characters and valid UTF-8.
    if (e.id.empty() || e.id.size() > kMaxIdBytes || hasControlChar(e.id) || !isValidUtf8(e.id)) return std::nullopt;
    if (!validateNodeHost(e.ip, "ip").empty()) return std::nullopt;
    if (!e.domain.empty()) {
        std::string host = e.domain;
        // The scheme is stripped only for validation; e.domain keeps it as received.
        for (const char* prefix : {"https://", "http://"})
            if (host.rfind(prefix, 0) == 0) {
                host.erase(0, std::strlen(prefix));
                break;
            }
        if (!validateNodeHost(host, "domain").empty()) return std::nullopt;
    }
    if (auto it = element.find("port"); it != element.end() && !it->is_null()) {
        // Only JSON integers count: 8080.0, "8080", 0 and 70000 all reject the entry.
        if (!it->is_number_integer()) return std::nullopt;
        const std::int64_t port = it->get<std::int64_t>();
        if (port < 1 || port > 65535) return std::nullopt;
        e.port = static_cast<int>(port);
    }
    if (auto it = element.find("added_at"); it != element.end() && !it->is_null()) {
        if (!it->is_number_integer()) return std::nullopt;
        e.addedAt = it->get<std::int64_t>();
    }
    // A string label is truncated to kMaxLabelBytes and sanitized. A missing, null or non-string
    // label becomes the ip.
    e.label = element.contains("label") && element["label"].is_string()
                  ? sanitizeUtf8(utf8Truncate(label, kMaxLabelBytes))
                  : e.ip;
    return e;
}

// Whether an entry may become a row here: an unknown id at an address not
// yet held, not this instance, and (when asked) not removed by the user.
bool acceptable(const SyncEntry& e, int ownPort, bool checkRemoved) {
    // Three lookups: the same id, this instance itself, then the same ip and port. A row can still
    // appear between these checks and the caller's insert, so callers catch the insert's
    // exception.
    Database& db = Database::instance();
    if (!db.queryOne("SELECT id FROM nodes WHERE id = ?1", {e.id}).is_null()) return false;
    if (isOwnAddress(e.ip, e.port, ownPort)) return false;
    if (!db.queryOne("SELECT id FROM nodes WHERE ip = ?1 AND port = ?2", {e.ip, std::to_string(e.port)}).is_null())
        return false;
    if (checkRemoved && nodeRemovedCount(e.id) > 0) {
        spdlog::debug("Mesh sync: skip re-adding user-removed node {}", e.id);
        return false;
    }
    return true;
}

std::string nowText() {
    return std::to_string(nodeNowSeconds());
}

// The entries of a "nodes" value, at most kMeshMaxEntries.
std::vector<SyncEntry> entriesOf(const json& nodes, std::size_t& received) {
    std::vector<SyncEntry> out;
    // `received` counts every element, invalid or past the cap: for 1200 elements it is 1200,
    // while at most 1000 are read.
    received = nodes.is_array() ? nodes.size() : 0;
    if (!nodes.is_array()) return out;
    for (std::size_t i = 0; i < nodes.size() && i < kMeshMaxEntries; ++i)
        if (std::optional<SyncEntry> e = readEntry(nodes[i])) out.push_back(std::move(*e));
    return out;
}

// Copies only id, ip, port and auth_token, plus domain and label when asked; every other field
// keeps NodeInfo's default.
NodeInfo nodeOf(const json& row, bool withDomain, bool withLabel) {
    const NodeInfo full = nodeFromRow(row);
    NodeInfo node;
    node.id = full.id;
    node.ip = full.ip;
    node.port = full.port;
    node.auth_token = full.auth_token;
    if (withDomain) node.domain = full.domain;
    if (withLabel) node.label = full.label;
    return node;
}

bool unaddressed(const NodeInfo& node) {
    return node.ip.empty() || node.ip == "0.0.0.0";
}

// The addresses of this machine's interfaces, as texts.
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

bool isOwnAddress(const std::string& host, int port, int ownPort) {
    // The port must match first, and an ownPort of 0 or less never matches, so this returns false
    // until start or setOwnPort has given a port.
    if (port != ownPort || ownPort <= 0) return false;
    std::string h = host;
    // Removes the brackets of a "[::1]" host. Hostnames other than "localhost" are not resolved
    // and return false.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost") return true;
    in_addr v4{};
    in6_addr v6{};
    char canonical[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        const std::uint32_t a = ntohl(v4.s_addr);
        if ((a >> 24) == 127 || a == 0) return true;
        // Canonical text lets "fe80:0:0::5" match the interface form "fe80::5".
        inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
    } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
        inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
    } else {
        return false;
    }
    for (const std::string& own : interfaceAddresses())
        if (own == canonical) return true;
    return false;
}

json receiveSync(const json& message, int ownPort) {
    // Every shape check throws before anything is written. A list over kMeshMaxEntries is refused
    // here, while entriesOf would cap it silently.
    if (!message.is_object()) throw std::invalid_argument("request body must be a JSON object");
    std::string source;
    if (auto it = message.find("source_id"); it != message.end() && !it->is_null()) {
        if (!it->is_string()) throw std::invalid_argument("source_id must be a string");
        source = sanitizeUtf8(utf8Truncate(it->get<std::string>(), kMaxIdBytes));
    }
    json nodes = json::array();
    if (auto it = message.find("nodes"); it != message.end() && !it->is_null()) {
        if (!it->is_array()) throw std::invalid_argument("nodes must be a list");
        if (it->size() > kMeshMaxEntries)
            throw std::invalid_argument("nodes must hold at most " + std::to_string(kMeshMaxEntries) + " entries");
        nodes = *it;
    }
    std::size_t received = 0;
    int merged = 0;
    // Each entry is inserted on its own; a failing insert is skipped and the rest still merge.
    for (const SyncEntry& e : entriesOf(nodes, received)) {
        try {
            if (!acceptable(e, ownPort, true)) continue;
            const std::string now = nowText();
            Database::instance().execute(
                "INSERT INTO nodes (id, ip, port, domain, label, status, added_at, last_seen) "
                "VALUES (?1, ?2, ?3, ?4, ?5, 'unknown', ?6, ?7)",
                {e.id, e.ip, std::to_string(e.port), e.domain, e.label,
                 e.addedAt ? std::to_string(*e.addedAt) : now, now});
            ++merged;
        } catch (const std::exception&) {
            // Inserted meanwhile by the other side, or a database error: skipped.
        }
    }
    // The "sync" event is recorded even when nothing merged; a failure here throws to the caller.
    Database::instance().execute(
        "INSERT INTO mesh_events (event_type, source_node_id, payload, created_at) VALUES ('sync', ?1, ?2, ?3)",
        {source, dumpJson(json{{"merged", merged}, {"received", received}}), nowText()});
    // Returns every row regardless of status, so the peer learns all nodes known here.
    const json rows = Database::instance().query("SELECT id, ip, port, domain, label, added_at FROM nodes");
    return json{{"merged", merged}, {"nodes", rows}, {"received", received}};
}

MeshManager& MeshManager::instance() {
    // A function-local static, created on first use and destroyed at process exit, where the
    // destructor stops the thread.
    static MeshManager manager;
    return manager;
}

MeshManager::~MeshManager() {
    // Joins the thread before the members it uses are destroyed.
    stop();
}

void MeshManager::start(int ownPort) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    // Updates the port even when already running; the loop reads ownPort_ at each use.
    setOwnPort(ownPort);
    if (running_) return;
    // The token is reset so that start after stop can run a new loop.
    stop_.reset();
    running_ = true;
    thread_ = std::thread([this] { runLoop(); });
    spdlog::info("MeshManager started");
}

void MeshManager::stop() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (!running_) return;
    // Wakes the loop's wait. running_ stays true until after the join, so stopping() reports true
    // while the current step winds down.
    stop_.requestStop();
    if (thread_.joinable()) thread_.join();
    running_ = false;
    spdlog::info("MeshManager stopped");
}

void MeshManager::runLoop() {
    // waitFor returns true when a stop is requested, ending the thread without running a cycle.
    if (stop_.waitFor(scaledInterval(kFirstCycleDelay))) return;
    for (std::uint64_t cycle = 0; !stop_.stopRequested(); ++cycle) {
        try {
            healthCheckAll();
            // Cycles 0, 2, 4 and so on sync, so the first cycle syncs.
            if (cycle % 2 == 0) syncWithPeers();
            checkProvisioningNodes();
        } catch (const std::exception& e) {
            spdlog::warn("MeshManager cycle error: {}", e.what());
        }
        if (stop_.waitFor(scaledInterval(kCycleInterval))) return;
    }
}

// A failed query skips the whole step silently. Nodes without an address are skipped, and a
// failing status update only skips that node.
void MeshManager::healthCheckAll() {
    json rows;
    try {
        rows = Database::instance().query("SELECT * FROM nodes WHERE status != 'provisioning'");
    } catch (const std::exception&) {
        return;
    }
    for (const json& row : rows) {
        if (stopping()) return;
        const NodeInfo node = nodeOf(row, true, true);
        if (unaddressed(node)) continue;
        const NodeHealthResult health = NodeClient(node).checkHealth();
        try {
            updateNodeStatus(node.id, classifyHealth(health), health.latency_ms, health.version, health.workspace,
                             nodeNowSeconds());
        } catch (const std::exception&) {
        }
    }
}

void MeshManager::checkProvisioningNodes() {
    json rows;
    try {
        // Only rows with a cloud instance id are considered, so manually added nodes stay
        // provisioning.
        rows = Database::instance().query(
            "SELECT * FROM nodes WHERE status = 'provisioning' AND vultr_instance_id != ''");
    } catch (const std::exception&) {
        return;
    }
    for (const json& row : rows) {
        if (stopping()) return;
        const NodeInfo node = nodeOf(row, false, false);
        if (unaddressed(node)) continue;
        const NodeHealthResult health = NodeClient(node).checkHealth();
        // A node is promoted only when it is both reachable and healthy; otherwise it waits for a
        // later cycle.
        if (!health.reachable || !health.healthy) continue;
        try {
            const std::string now = nowText();
            Database::instance().execute(
                "UPDATE nodes SET status = 'connected', latency_ms = ?1, version = ?2, workspace = ?3, "
                "last_seen = ?4 WHERE id = ?5",
                {std::to_string(health.latency_ms), health.version, health.workspace, now, node.id});
            Database::instance().execute(
                "INSERT INTO mesh_events (event_type, node_id, payload, created_at) VALUES ('node_online', ?1, ?2, "
                "?3)",
                {node.id, dumpJson(json{{"latency_ms", health.latency_ms}, {"version", health.version}}), now});
            spdlog::info("Provisioned node {} is now online", jsonString(row, "label"));
        } catch (const std::exception&) {
        }
    }
}

void MeshManager::syncWithPeers() {
    json peers;
    json connected;
    try {
        // Full rows are needed for each peer's address and auth token; the projected rows form the
        // list that is sent.
        peers = Database::instance().query("SELECT * FROM nodes WHERE status = 'connected'");
        connected =
            Database::instance().query("SELECT id, ip, port, domain, label, added_at FROM nodes WHERE status = 'connected'");
    } catch (const std::exception&) {
        return;
    }
    for (const json& row : peers) {
        if (stopping()) return;
        const NodeInfo peer = nodeOf(row, true, false);
        if (unaddressed(peer)) continue;
        try {
            // The same list goes to every peer, with the fixed source id "local".
            const json message = {{"nodes", connected}, {"source_id", "local"}, {"timestamp", nodeNowSeconds()}};
            const json reply = NodeClient(peer).proxyPost("/api/mesh/sync", message);
            // A reply without a "nodes" member merges nothing, and the next peer follows.
            if (!reply.is_object() || !reply.contains("nodes")) continue;
            std::size_t received = 0;
            for (const SyncEntry& e : entriesOf(reply["nodes"], received)) {
                if (stopping()) return;
                try {
                    if (!acceptable(e, ownPort_.load(), true)) continue;
                    // Unlike receiveSync, last_seen is left unset here.
                    Database::instance().execute(
                        "INSERT INTO nodes (id, ip, port, domain, label, status, added_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, 'unknown', ?6)",
                        {e.id, e.ip, std::to_string(e.port), e.domain, e.label,
                         e.addedAt ? std::to_string(*e.addedAt) : nowText()});
                    spdlog::info("Mesh sync: discovered new node {} ({})", e.label, e.ip);
                } catch (const std::exception&) {
                }
            }
        } catch (const std::exception& e) {
            // A peer that throws is logged, and the loop moves on to the next peer.
            spdlog::warn("Mesh sync with {} failed: {}", peer.id, e.what());
        }
    }
}

}  // namespace kelvox
