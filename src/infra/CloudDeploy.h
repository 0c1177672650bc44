#pragma once
// What a cloud deployment leaves in this instance's tables: the new instance
// as a "provisioning" node on port 8080 (found and promoted by the mesh once
// it answers) with its "node_added" event, and the removal of an instance's
// nodes when it is destroyed. Also the form of a provider reply that may be
// stored: without its passwords and other credentials.
//
// Database failures throw std::runtime_error (as Database does); any thread
// may call.
#include <string>

#include "core/JsonFwd.h"

namespace kelvox {

// `reply` without every member (at any depth) whose name holds "password",
// "secret", "token" or "key" (any case), and without "user_data".
json withoutCredentials(json reply);

// The node of a created instance, from the provider's creation reply: true
// with the node id when one was registered, false (nothing written) when the
// reply names no instance id. The node's label is `label`, or "vultr-" and the
// region when that is empty; its address the reply's main_ip, "0.0.0.0" while
// the provider reports none. The event's payload is the reply without its
// credentials. Throws when a statement fails (the event is then not written
// if the node insert failed).
bool registerDeployedNode(const json& creation, const std::string& label, const std::string& region,
                          std::string& nodeId);

// Deletes the nodes of a cloud instance; the number of rows deleted.
int removeDeployedNodes(const std::string& instanceId);

}  // namespace kelvox
