#include "relay/RelayAnswerStream.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "core/EventStreamQueue.h"
#include "core/Json.h"
#include "core/ThreadSet.h"
#include "relay/RelayManager.h"

namespace kelvox {

namespace {

// How long one read of the answer waits before the forwarder looks whether
// the asker is still there (the manager checks its deadlines then too).
constexpr std::chrono::milliseconds kAnswerReadWait{500};

// The bytes that end an answer its client did not finish.
std::string failedAnswerEnding(RelayFailedEnding ending, const std::string& reason, bool atEventBoundary) {
    std::string out;
    std::string text = "*Error: " + reason + "*";
    if (ending == RelayFailedEnding::AppendedText)
        text = "\n\n" + text;
    else if (!atEventBoundary)
        out = "\n\n";
    out += sseFrame(json{{"type", "content_delta"}, {"content", text}});
    out += sseFrame(json{{"type", "done"},
                         {"success", false},
                         {"cancelled", false},
                         {"prompt_tokens", 0},
                         {"completion_tokens", 0}});
    return out;
}

void forwardAnswer(const std::shared_ptr<RelayRequest>& request, EventStreamQueue& queue,
                   RelayFailedEnding ending) {
    RelayManager& manager = RelayManager::instance();
    // Whether the bytes queued so far end on an event's border.
    bool atBoundary = true;
    for (;;) {
        if (queue.abandoned()) {
            manager.abandon(request);
            return;
        }
        RelayChunk chunk = manager.nextChunk(request, kAnswerReadWait);
        switch (chunk.kind) {
            case RelayChunk::Kind::Data:
                if (chunk.data.empty()) continue;
                atBoundary = chunk.data.size() >= 2 && chunk.data.compare(chunk.data.size() - 2, 2, "\n\n") == 0;
                queue.emitRaw(std::move(chunk.data));
                continue;
            case RelayChunk::Kind::End:
                return;
            case RelayChunk::Kind::Error:
                queue.emitRaw(failedAnswerEnding(ending, chunk.data, atBoundary));
                return;
            case RelayChunk::Kind::Idle:
                continue;
        }
    }
}

// Never destroyed: a forwarder may still be ending when the process exits.
ThreadSet& forwarders() {
    static ThreadSet* threads = new ThreadSet;
    return *threads;
}

}  // namespace

std::shared_ptr<EventStreamQueue> relayAnswerStream(std::shared_ptr<RelayRequest> request,
                                                    RelayFailedEnding ending) {
    auto queue = std::make_shared<EventStreamQueue>();
    forwarders().start([request = std::move(request), queue, ending] {
        try {
            forwardAnswer(request, *queue, ending);
        } catch (const std::exception& e) {
            spdlog::warn("Relayed answer {} ended: {}", request->id, e.what());
            RelayManager::instance().abandon(request);
        }
        queue->close();
    });
    return queue;
}

void joinRelayAnswerStreams() {
    forwarders().joinAll();
}

}  // namespace kelvox
