#pragma once
// The event stream of one chat: the queue between the run that produces the
// events and the HTTP response that sends them, and the JSON form of every
// event.
//
// Wire form: each event is "data: " + one compact JSON object (members in
// ascending key order, invalid UTF-8 replaced) + "\n\n", one chunk per event,
// in the order emitted. Nothing else is ever written, except the bytes that
// emitRaw() passes on unchanged (another instance's own stream). A run sends
// exactly one "done" event and then closes the queue.
//
// Threads: one producer (the run's thread) calls emit() and close(); one
// reader (the HTTP worker serving the response) calls next() and abandon().
// Both sides hold the queue by shared pointer, so it lives until the last of
// them lets go. The queue's mutex guards everything in it; no other lock is
// taken while it is held.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "core/AgentEvent.h"
#include "core/JsonFwd.h"

namespace kelvox {

class ChatEventQueue {
public:
    struct Chunk {
        enum class Kind {
            Data,  // `data` is the next event's bytes
            Idle,  // nothing arrived within the wait; ask again
            End,   // the run closed the queue and everything was taken
        };
        Kind kind = Kind::Idle;
        std::string data;
    };

    // Queues one event. After abandon() events are dropped. Never throws for
    // text that is not valid UTF-8 (it is replaced).
    void emit(const json& event);
    // Queues bytes that are already framed (a peer's own event stream passed
    // on unchanged), as one chunk.
    void emitRaw(std::string bytes);
    // The run has sent its last event.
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

// The stream event for one agent event, or null for events the stream does
// not carry (the context warning; the run's own "done", which the chat
// worker builds itself).
json chatEventJson(const AgentEvent& event);
// The "usage" event of one model call.
json usageEventJson(const Usage& usage);
// A tool result as the "tool_done" event carries it: whole up to 4000 bytes,
// else its first 4000 bytes (cut back to a character boundary) and "...".
std::string capToolResult(const std::string& result);

}  // namespace kelvox
