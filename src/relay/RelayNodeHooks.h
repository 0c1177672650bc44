#pragma once
// Connects the node routes to the relay manager: the relay clients registered
// here show among the nodes, and a node chat with one of them is queued for it
// and read back through the manager. Installed once at server start.
namespace kelvox {

void installNodeRelayHooks();

}  // namespace kelvox
