#include "relay/RelayNodeHooks.h"

#include <memory>
#include <utility>

#include "core/EventStreamQueue.h"
#include "core/Json.h"
#include "infra/NodeRelay.h"
#include "relay/RelayManager.h"

namespace kelvox {

namespace {

// The end of a relayed answer that failed: the reason as the last text, then
// the client's run counts as failed.
std::string failedEnding(const std::string& reason) {
    return sseFrame(json{{"type", "content_delta"}, {"content", "\n\n*Error: " + reason + "*"}}) +
           sseFrame(json{{"type", "done"},
                         {"success", false},
                         {"cancelled", false},
                         {"prompt_tokens", 0},
                         {"completion_tokens", 0}});
}

RelayChatReader readerFor(std::shared_ptr<RelayRequest> request) {
    auto ended = std::make_shared<bool>(false);
    RelayChatReader reader;
    reader.next = [request, ended](std::chrono::milliseconds wait) {
        if (*ended) return RelayChatPiece{RelayChatPiece::Kind::End, {}};
        const RelayChunk chunk = RelayManager::instance().nextChunk(request, wait);
        switch (chunk.kind) {
            case RelayChunk::Kind::Data:
                return RelayChatPiece{RelayChatPiece::Kind::Data, chunk.data};
            case RelayChunk::Kind::End:
                *ended = true;
                return RelayChatPiece{RelayChatPiece::Kind::End, {}};
            case RelayChunk::Kind::Error:
                *ended = true;
                return RelayChatPiece{RelayChatPiece::Kind::Data, failedEnding(chunk.data)};
            case RelayChunk::Kind::Idle:
                break;
        }
        return RelayChatPiece{RelayChatPiece::Kind::Idle, {}};
    };
    reader.abandon = [request, ended] {
        if (!*ended) RelayManager::instance().abandon(request);
    };
    return reader;
}

}  // namespace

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
                         const std::string& session) -> std::optional<RelayChatReader> {
        auto request = RelayManager::instance().queueChatRequest(id, message, model, session);
        if (!request) return std::nullopt;
        return readerFor(std::move(request));
    };
    setNodeRelayHooks(std::move(hooks));
}

}  // namespace kelvox
