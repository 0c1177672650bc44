/*
 * Hands server-sent event frames from one producer to one HTTP reader through a mutex-guarded
 * deque and a condition variable. Producers append chunks, and next() takes them in order. close()
 * lets next() report End once the deque is drained, while abandon() frees what is queued and drops
 * later chunks.
 */
#include "core/EventStreamQueue.h"

#include <utility>

#include "core/Json.h"

namespace kelvox {

void EventStreamQueue::emit(const json& event) {
    emitRaw(sseFrame(event));
}

void EventStreamQueue::emitRaw(std::string bytes) {
    if (bytes.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A chunk arriving after close or abandon is discarded here, so nothing is queued that next()
    // would never hand out.
    if (abandoned_ || closed_) return;
    chunks_.push_back(std::move(bytes));
    ready_.notify_one();
}

void EventStreamQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_one();
}

void EventStreamQueue::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    // abandon does not notify, because only the reader calls it and no one else waits on ready_.
    chunks_.clear();
}

EventStreamQueue::Chunk EventStreamQueue::next(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wake-ups. The wait ends early on a new chunk or on
    // close, and otherwise after `wait`.
    ready_.wait_for(lock, wait, [&] { return !chunks_.empty() || closed_; });
    Chunk chunk;
    // Queued chunks are handed out before End, so everything emitted before close() still reaches
    // the reader. With neither chunks nor close, the default Idle is returned.
    if (!chunks_.empty()) {
        chunk.kind = Chunk::Kind::Data;
        chunk.data = std::move(chunks_.front());
        chunks_.pop_front();
    } else if (closed_) {
        chunk.kind = Chunk::Kind::End;
    }
    return chunk;
}

bool EventStreamQueue::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool EventStreamQueue::abandoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
}

std::string sseFrame(const json& event) {
    return "data: " + dumpJson(event) + "\n\n";
}

}  // namespace kelvox
