#pragma once
// How the node routes reach the relay: the relay clients registered with this
// instance show among the nodes, and a chat with one goes through the relay.
// The relay manager installs these hooks at start-up; until then (and in
// tests that install none) there are no relay clients.
//
// Threads: setNodeRelayHooks may be called at any time (a mutex guards the
// installed hooks); each route takes a copy with nodeRelayHooks() and calls
// the functions from its own worker thread, so they must be thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvox {

class EventStreamQueue;

// One relay client as the node list shows it.
struct RelayNodeEntry {
    std::string id;
    std::string label;
    std::string version;
    std::string workspace;
    bool connected = false;         // cleared when its heartbeat is over 90 s old
    std::int64_t last_seen = 0;     // epoch seconds of the last heartbeat
    std::int64_t connected_at = 0;  // epoch seconds of its registration
};

struct NodeRelayHooks {
    // The registered relay clients, in the relay manager's order.
    std::function<std::vector<RelayNodeEntry>()> listClients;
    // True when `id` is a registered relay client, connected or not.
    std::function<bool(const std::string& id)> isRelayClient;
    // Queues a chat (message, model, session) for relay client `id` and
    // returns the event stream of its answer (the relay client's own chat
    // event stream; an asker who goes away abandons it); null when the
    // client is not connected.
    std::function<std::shared_ptr<EventStreamQueue>(const std::string& id, const std::string& message,
                                                    const std::string& model, const std::string& session)>
        queueChat;
};

// Replaces the installed hooks; an empty function means "none".
void setNodeRelayHooks(NodeRelayHooks hooks);
// A copy of the installed hooks.
NodeRelayHooks nodeRelayHooks();

// The hooks' answers, with the defaults when a hook is not installed.
std::vector<RelayNodeEntry> relayClientsForNodes();
bool isRelayNode(const std::string& id);

}  // namespace kelvox
