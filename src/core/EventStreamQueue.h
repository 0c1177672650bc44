#pragma once
// The queue between code that produces a stream of events (a chat run now;
// service logs, node chat and the relay later) and the HTTP response that
// sends them as server-sent events.
//
// Wire form: emit() queues one event as "data: " + one compact JSON object
// (members in ascending key order, invalid UTF-8 replaced) + "\n\n";
// emitRaw() queues bytes exactly as given (a stream with its own framing).
// One chunk per call, taken in the order queued. Nothing else is ever written.
//
// Threads: one producer calls emit()/emitRaw() and close(); one reader (the
// HTTP worker serving the response) calls next() and abandon(). Both sides
// hold the queue by shared pointer, so it lives until the last of them lets
// go. The queue's mutex guards everything in it; no other lock is taken
// while it is held.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "core/JsonFwd.h"

namespace kelvox {

class EventStreamQueue {
public:
    struct Chunk {
        enum class Kind {
            Data,  // `data` is the next chunk's bytes
            Idle,  // nothing arrived within the wait; ask again
            End,   // the producer closed the queue and everything was taken
        };
        Kind kind = Kind::Idle;
        std::string data;
    };

    // Queues one event as a server-sent event frame. After close() or
    // abandon() events are dropped. Never throws for text that is not valid
    // UTF-8 (it is replaced).
    void emit(const json& event);
    // Queues `bytes` as they are (dropped after close() or abandon(), and
    // when empty).
    void emitRaw(std::string bytes);
    // The producer has sent its last event.
    void close();
    // The reader has gone (its client disconnected): later events are
    // dropped and the queued ones freed.
    void abandon();

    // The next chunk, waiting up to `wait` for one.
    Chunk next(std::chrono::milliseconds wait);

    bool closed() const;
    bool abandoned() const;

private:
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<std::string> chunks_;
    bool closed_ = false;
    bool abandoned_ = false;
};

// "data: " + compact sorted JSON + "\n\n".
std::string sseFrame(const json& event);

}  // namespace kelvox
