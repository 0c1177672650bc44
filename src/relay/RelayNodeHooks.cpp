/*
 * Fills a NodeRelayHooks with three lambdas that reach the RelayManager singleton, then hands them
 * to setNodeRelayHooks. One lists relay clients as node entries, one tells whether an id is a
 * relay client, and one queues a chat and wraps the request as an answer stream.
 */
#include "relay/RelayNodeHooks.h"

#include <memory>
#include <utility>

#include "infra/NodeRelay.h"
#include "relay/RelayAnswerStream.h"
#include "relay/RelayManager.h"

namespace kelvox {

void installNodeRelayHooks() {
    NodeRelayHooks hooks;
    hooks.listClients = [] {
        std::vector<RelayNodeEntry> out;
        for (const RelayClientInfo& c : RelayManager::instance().getClients())
            out.push_back({c.id, c.label, c.version, c.workspace, c.connected, c.last_seen, c.connected_at});
        return out;
    };
    hooks.isRelayClient = [](const std::string& id) { return RelayManager::instance().isRelayClient(id); };
    hooks.queueChat = [](const std::string& id, const std::string& message, const std::string& model,
                         const std::string& session) -> std::shared_ptr<EventStreamQueue> {
        auto request = RelayManager::instance().queueChatRequest(id, message, model, session);
        // An unknown or disconnected client gives null here, and null is passed on.
        if (!request) return nullptr;
        return relayAnswerStream(std::move(request), RelayFailedEnding::AppendedText);
    };
    setNodeRelayHooks(std::move(hooks));
}

}  // namespace kelvox
