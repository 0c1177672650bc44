#pragma once
// The event stream of one chat: the generic event-stream queue
// (core/EventStreamQueue.h) between the run and the HTTP response, and the
// JSON form of every event.
//
// Each chat event goes out as one server-sent event frame, in the order
// emitted. A run sends exactly one "done" event and then closes the queue.
#include <string>

#include "core/AgentEvent.h"
#include "core/EventStreamQueue.h"
#include "core/JsonFwd.h"

namespace kelvox {

using ChatEventQueue = EventStreamQueue;

// The stream event for one agent event (the one place that names the chat
// stream's events), or null for the context warning, which the stream does
// not carry.
json chatEventJson(const AgentEvent& event);
// The "usage" event of one model call.
json usageEventJson(const Usage& usage);
// A tool result as the "tool_done" event carries it: whole up to 4000 bytes,
// else its first 4000 bytes (cut back to a character boundary) and "...".
std::string capToolResult(const std::string& result);

}  // namespace kelvox
