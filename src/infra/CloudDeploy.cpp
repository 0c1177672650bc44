/*
 * Turns a cloud provider's creation reply into rows here: a "provisioning" node and a "node_added"
 * event whose payload has credentials stripped by withoutCredentials. The mesh's provisioning
 * check later promotes the node. removeDeployedNodes deletes the nodes of a destroyed instance by
 * the provider's instance id.
 */
#include "infra/CloudDeploy.h"

#include "core/Database.h"
#include "core/Json.h"
#include "infra/NodeInfo.h"

namespace kelvox {

namespace {

// Takes the name by value so it can ASCII-lower-case it in place. Matching is by substring, so
// "SSH_KEYS" and "api_token" both count as credentials.
bool isCredentialName(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "user_data") return true;
    for (const char* part : {"password", "secret", "token", "key"})
        if (name.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

// Recurses through objects and arrays. erase returns the next iterator, so the loop advances only
// when a member is kept. Scalars come back unchanged.
json withoutCredentials(json reply) {
    if (reply.is_object()) {
        for (auto it = reply.begin(); it != reply.end();) {
            if (isCredentialName(it.key())) {
                it = reply.erase(it);
            } else {
                *it = withoutCredentials(std::move(*it));
                ++it;
            }
        }
    } else if (reply.is_array()) {
        for (json& element : reply) element = withoutCredentials(std::move(element));
    }
    return reply;
}

bool registerDeployedNode(const json& creation, const std::string& label, const std::string& region,
                          std::string& nodeId) {
    // Nothing is written unless the reply is an object with an "instance" object that holds a
    // non-empty "id".
    if (!creation.is_object()) return false;
    auto instance = creation.find("instance");
    if (instance == creation.end() || !instance->is_object()) return false;
    const std::string instanceId = jsonString(*instance, "id");
    if (instanceId.empty()) return false;
    std::string ip = jsonString(*instance, "main_ip");
    if (ip.empty()) ip = "0.0.0.0";
    const std::string nodeLabel = label.empty() ? "vultr-" + region : label;
    nodeId = genNodeId();
    const std::string now = std::to_string(nodeNowSeconds());
    // Port 8080 matches the --port of the unit file the bootstrap installs. The node row goes in
    // first; if it throws, the event is never written.
    Database::instance().execute(
        "INSERT INTO nodes (id, ip, port, label, status, vultr_instance_id, added_at) "
        "VALUES (?1, ?2, 8080, ?3, 'provisioning', ?4, ?5)",
        {nodeId, ip, nodeLabel, instanceId, now});
    Database::instance().execute(
        "INSERT INTO mesh_events (event_type, node_id, payload, created_at) VALUES ('node_added', ?1, ?2, ?3)",
        {nodeId, dumpJson(withoutCredentials(creation)), now});
    return true;
}

int removeDeployedNodes(const std::string& instanceId) {
    // The database's count of deleted rows, narrowed to int.
    return static_cast<int>(
        Database::instance().execute("DELETE FROM nodes WHERE vultr_instance_id = ?1", {instanceId}));
}

}  // namespace kelvox
