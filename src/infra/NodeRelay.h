#pragma once
// How the node routes reach the relay: the relay clients registered with this
// instance show among the nodes, and a chat with one goes through the relay.
// The relay manager installs these hooks at start-up; until then (and in
// tests that install none) there are no relay clients.
//
// Threads: setNodeRelayHooks may be called at any time (a mutex guards the
// installed hooks); each route takes a copy with nodeRelayHooks() and calls
// the functions from its own worker thread, so they must be thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvox {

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

// One read of a relayed chat's answer.
struct RelayChatPiece {
    enum class Kind {
        Data,  // `data`: the next bytes of the relay client's event stream
        Idle,  // nothing arrived within the wait; ask again
        End,   // the relay client reported the request done
    };
    Kind kind = Kind::Idle;
    std::string data;
};

// The answer channel of one relayed chat: next(wait) blocks up to `wait`;
// abandon() says the browser has gone.
struct RelayChatReader {
    std::function<RelayChatPiece(std::chrono::milliseconds wait)> next;
    std::function<void()> abandon;  // may be empty
};

struct NodeRelayHooks {
    // The registered relay clients, in the relay manager's order.
    std::function<std::vector<RelayNodeEntry>()> listClients;
    // True when `id` is a registered relay client, connected or not.
    std::function<bool(const std::string& id)> isRelayClient;
    // Queues a chat (message, model, session) for relay client `id`; nullopt
    // when the client is not connected.
    std::function<std::optional<RelayChatReader>(const std::string& id, const std::string& message,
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
