#pragma once
// The node record: another instance of this program that this one knows and
// reaches over HTTP, kept as one row of the `nodes` table of the main
// database, and the events about nodes kept in `mesh_events`.
//
// `NodeInfo` is a plain value; every thread works on its own copy. The store
// functions go through Database::instance() (one statement at a time under its
// mutex; sequences are not transactions) and throw std::runtime_error for a
// database failure, as the database does. No function here ever logs or
// returns a node's `auth_token` except nodeFromRow, which the peer client
// needs.
#include <cstdint>
#include <string>
#include <vector>

#include "core/JsonFwd.h"

namespace kelvox {

struct NodeHealthResult;

struct NodeInfo {
    std::string id;
    std::string ip;
    int port = 8080;
    std::string domain;
    std::string label;
    std::string username;
    std::string auth_token;  // bearer token presented to the peer; never shown
    std::string status;      // empty when built in code; a row always has one
    int latency_ms = -1;
    std::string version;
    std::string workspace;
};

// Status values stored in `nodes.status`.
namespace node_status {
constexpr const char* kUnknown = "unknown";
constexpr const char* kTesting = "testing";
constexpr const char* kProvisioning = "provisioning";
constexpr const char* kConnected = "connected";
constexpr const char* kUnreachable = "unreachable";
constexpr const char* kAuthFailed = "auth_failed";
constexpr const char* kNotKelvox = "not_kelvox";
}  // namespace node_status

// "n" + the current epoch milliseconds. Two calls in one millisecond give the
// same id (the second insert then fails on the primary key).
std::string genNodeId();

// A row of `nodes` (as Database::query gives it) as a NodeInfo. Absent text
// columns read "", an absent port 8080, status "unknown", latency -1. A
// present value of the wrong type (an SQL NULL included) throws the JSON
// library's type error; a row that is not an object throws too.
NodeInfo nodeFromRow(const json& row);

// The node status a health check gives: "unreachable" without an answer,
// "auth_failed" for a 401, "connected" for a healthy instance, else
// "not_kelvox".
std::string classifyHealth(const NodeHealthResult& health);

// Empty when `host` is a host name or an IP literal (IPv4, or IPv6 in
// brackets) with nothing else (no scheme, user, port or path); otherwise why
// not. `field` names it in the message.
std::string validateNodeHost(const std::string& host, const char* field);

// Store. Every reader drops `auth_token` from the rows it returns.
// All rows, newest first.
json listNodeRows();
// One row by id, or null.
json nodeRow(const std::string& id);
// The full record of one node (token included) for the peer client, or false.
bool loadNode(const std::string& id, NodeInfo& out);
// Every node (tokens included), in no particular order.
std::vector<NodeInfo> loadAllNodes();
// Inserts a node added by hand with status "testing" and `now` as added_at.
void insertTestingNode(const NodeInfo& node, std::int64_t now);
// Writes a health check's outcome: status, latency, version, workspace and
// last_seen = now. An id that is gone changes nothing.
void updateNodeStatus(const std::string& id, const std::string& status, int latencyMs,
                      const std::string& version, const std::string& workspace, std::int64_t now);
// The "node_added" event of a finished connection test.
void recordNodeAdded(const std::string& id, int latencyMs, const std::string& status, std::int64_t now);
// Deletes the row (if any) and then records "node_removed" for the id.
void removeNode(const std::string& id, std::int64_t now);
// Number of "node_removed" events recorded for the id.
std::int64_t nodeRemovedCount(const std::string& id);

// Current epoch seconds.
std::int64_t nodeNowSeconds();

}  // namespace kelvox
