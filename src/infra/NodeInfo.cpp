/*
 * Maps rows of the nodes table to NodeInfo values, checks host names entered for a node, turns a
 * health result into a stored status, and records node events in mesh_events. The display readers
 * strip auth_token through withoutToken(), while loadNode() and loadAllNodes() keep it for the
 * peer client. Every statement goes through the Database singleton one at a time.
 */
#include "infra/NodeInfo.h"

#include <arpa/inet.h>

#include <chrono>

#include "core/Database.h"
#include "core/Json.h"
#include "infra/NodeClient.h"

namespace kelvox {

namespace {

// 253 is the longest host name DNS allows in text form.
constexpr std::size_t kMaxHostLength = 253;

std::string rowText(const json& row, const char* key) {
    // get<> throws on a present value of another type, an SQL NULL included, so only an absent key
    // falls back.
    return row.contains(key) ? row.at(key).get<std::string>() : std::string();
}

int rowInt(const json& row, const char* key, int fallback) {
    return row.contains(key) ? row.at(key).get<int>() : fallback;
}

// Row objects without the token.
json withoutToken(json row) {
    // A null row passes through unchanged, so nodeRow() still answers null for a missing id.
    if (row.is_object()) row.erase("auth_token");
    return row;
}

bool isHostNameChar(char c) {
    // No ':', '@' or '/' is accepted, which is what rules out a port, user, scheme or path in an
    // unbracketed host.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::string genNodeId() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "n" + std::to_string(ms);
}

std::int64_t nodeNowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

NodeInfo nodeFromRow(const json& row) {
    if (!row.is_object()) throw std::runtime_error(std::string("cannot use value() with ") + row.type_name());
    NodeInfo node;
    node.id = rowText(row, "id");
    node.ip = rowText(row, "ip");
    node.port = rowInt(row, "port", 8080);
    node.domain = rowText(row, "domain");
    node.label = rowText(row, "label");
    node.username = rowText(row, "username");
    node.auth_token = rowText(row, "auth_token");
    // Falls back to the "unknown" constant rather than "", so a record read back always has a
    // status.
    node.status = row.contains("status") ? row.at("status").get<std::string>() : node_status::kUnknown;
    node.latency_ms = rowInt(row, "latency_ms", -1);
    node.version = rowText(row, "version");
    node.workspace = rowText(row, "workspace");
    return node;
}

std::string classifyHealth(const NodeHealthResult& health) {
    // Order matters: reachability, then the 401, then health, so any other reachable answer that
    // was not healthy becomes "not_kelvox" whatever its status code.
    if (!health.reachable) return node_status::kUnreachable;
    if (!health.auth_ok) return node_status::kAuthFailed;
    if (health.healthy) return node_status::kConnected;
    return node_status::kNotKelvox;
}

std::string validateNodeHost(const std::string& host, const char* field) {
    const std::string what =
        std::string(field) + " must be a host name or IP address without scheme, user, port or path";
    if (host.empty() || host.size() > kMaxHostLength) return what;
    // Brackets mark an IPv6 literal: "[::1]" hands "::1" to inet_pton, while an unbracketed "::1"
    // fails the character test below on ':'.
    if (host.front() == '[' && host.back() == ']') {
        in6_addr addr{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &addr) == 1 ? std::string()
                                                                                        : what;
    }
    for (char c : host)
        if (!isHostNameChar(c)) return what;
    if (host.front() == '-' || host.front() == '.' || host.find("..") != std::string::npos) return what;
    return {};
}

json listNodeRows() {
    json rows = Database::instance().query("SELECT * FROM nodes ORDER BY added_at DESC");
    // Each row is moved through withoutToken() and back in place, avoiding a copy per object.
    for (json& row : rows) row = withoutToken(std::move(row));
    return rows;
}

json nodeRow(const std::string& id) {
    return withoutToken(Database::instance().queryOne("SELECT * FROM nodes WHERE id = ?1", {id}));
}

bool loadNode(const std::string& id, NodeInfo& out) {
    const json row = Database::instance().queryOne("SELECT * FROM nodes WHERE id = ?1", {id});
    // A missing id leaves out untouched.
    if (row.is_null()) return false;
    out = nodeFromRow(row);
    return true;
}

std::vector<NodeInfo> loadAllNodes() {
    std::vector<NodeInfo> nodes;
    for (const json& row : Database::instance().query("SELECT * FROM nodes"))
        nodes.push_back(nodeFromRow(row));
    return nodes;
}

void insertTestingNode(const NodeInfo& node, std::int64_t now) {
    // Port and time are bound as text like the other parameters; the status is the literal
    // 'testing', never node.status.
    Database::instance().execute(
        "INSERT INTO nodes (id, ip, port, domain, label, username, auth_token, status, added_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'testing', ?8)",
        {node.id, node.ip, std::to_string(node.port), node.domain, node.label, node.username, node.auth_token,
         std::to_string(now)});
}

void updateNodeStatus(const std::string& id, const std::string& status, int latencyMs,
                      const std::string& version, const std::string& workspace, std::int64_t now) {
    Database::instance().execute(
        "UPDATE nodes SET status = ?1, latency_ms = ?2, version = ?3, workspace = ?4, last_seen = ?5 WHERE "
        "id = ?6",
        {status, std::to_string(latencyMs), version, workspace, std::to_string(now), id});
}

void recordNodeAdded(const std::string& id, int latencyMs, const std::string& status, std::int64_t now) {
    // The payload is compact JSON text, e.g. {"latency_ms":42,"status":"connected"}.
    Database::instance().execute(
        "INSERT INTO mesh_events (event_type, node_id, payload, created_at) VALUES ('node_added', ?1, ?2, "
        "?3)",
        {id, dumpJson(json{{"latency_ms", latencyMs}, {"status", status}}), std::to_string(now)});
}

void removeNode(const std::string& id, std::int64_t now) {
    // The event is inserted even when no row matched, so removing an unknown id still counts in
    // nodeRemovedCount().
    Database::instance().execute("DELETE FROM nodes WHERE id = ?1", {id});
    Database::instance().execute(
        "INSERT INTO mesh_events (event_type, node_id, created_at) VALUES ('node_removed', ?1, ?2)",
        {id, std::to_string(now)});
}

std::int64_t nodeRemovedCount(const std::string& id) {
    const json row = Database::instance().queryOne(
        "SELECT COUNT(*) AS c FROM mesh_events WHERE event_type = 'node_removed' AND node_id = ?1", {id});
    // A non-object answer or a missing c reads as 0.
    return row.is_object() ? row.value("c", std::int64_t{0}) : 0;
}

}  // namespace kelvox
