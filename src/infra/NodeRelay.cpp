/*
 * Keeps one process-wide set of relay hooks behind a mutex; readers take a copy and call it
 * outside the lock.
 */
#include "infra/NodeRelay.h"

#include <mutex>

namespace kelvox {

namespace {

struct HookSlot {
    std::mutex mutex;  // guards hooks
    NodeRelayHooks hooks;
};

HookSlot& slot() {
    // Allocated once and never freed, so it outlives static destruction at exit.
    static HookSlot* s = new HookSlot;
    return *s;
}

}  // namespace

void setNodeRelayHooks(NodeRelayHooks hooks) {
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().hooks = std::move(hooks);
}

NodeRelayHooks nodeRelayHooks() {
    std::lock_guard<std::mutex> lock(slot().mutex);
    return slot().hooks;
}

std::vector<RelayNodeEntry> relayClientsForNodes() {
    const NodeRelayHooks hooks = nodeRelayHooks();
    // An uninstalled hook yields an empty list.
    return hooks.listClients ? hooks.listClients() : std::vector<RelayNodeEntry>{};
}

bool isRelayNode(const std::string& id) {
    const NodeRelayHooks hooks = nodeRelayHooks();
    return hooks.isRelayClient ? hooks.isRelayClient(id) : false;
}

}  // namespace kelvox
