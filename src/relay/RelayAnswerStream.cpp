#include "relay/RelayAnswerStream.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/EventStreamQueue.h"
#include "core/Json.h"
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

// The forwarder threads: running ones, and finished ones not yet joined.
class Forwarders {
public:
    // Never destroyed: a forwarder may still be ending when the process exits.
    static Forwarders& instance() {
        static Forwarders* forwarders = new Forwarders;
        return *forwarders;
    }

    template <typename Body>
    void start(Body body) {
        std::lock_guard<std::mutex> lock(mutex_);
        joinFinished();
        auto entry = running_.emplace(running_.end());
        entry->thread = std::thread([this, entry, body = std::move(body)]() mutable {
            body();
            std::lock_guard<std::mutex> done(mutex_);
            entry->finished = true;
        });
    }

    void joinAll() {
        std::list<Entry> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all.swap(running_);
        }
        for (Entry& entry : all)
            if (entry.thread.joinable()) entry.thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        bool finished = false;
    };

    // The caller holds mutex_. A finished thread has only its return left.
    void joinFinished() {
        for (auto it = running_.begin(); it != running_.end();) {
            if (!it->finished) {
                ++it;
                continue;
            }
            it->thread.join();
            it = running_.erase(it);
        }
    }

    std::mutex mutex_;  // guards running_ and each entry's `finished`
    std::list<Entry> running_;
};

}  // namespace

std::shared_ptr<EventStreamQueue> relayAnswerStream(std::shared_ptr<RelayRequest> request,
                                                    RelayFailedEnding ending) {
    auto queue = std::make_shared<EventStreamQueue>();
    Forwarders::instance().start([request = std::move(request), queue, ending] {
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
    Forwarders::instance().joinAll();
}

}  // namespace kelvox
