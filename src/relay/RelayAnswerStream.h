#pragma once
// The answer of a relayed chat as an event stream: relayAnswerStream(request,
// ending) starts a forwarder that reads the request's answer from
// RelayManager and queues it on the returned EventStreamQueue, which the
// route serves with streamEvents.
//
//   - the relay client's own chat event stream goes out byte for byte;
//   - the client's "done" post closes the queue;
//   - a passed deadline or a server stop (RelayManager::endWaits) queues the
//     failed ending (an error text, then a failed "done") and closes it;
//   - an asker who has gone (the queue abandoned) drops the request, so the
//     client's later chunks are refused.
//
// The forwarder is a thread of its own holding the request and the queue; it
// ends with the answer, at the latest one read wait after the asker has gone
// or the manager's waits were ended. The server's stop joins every forwarder
// (joinRelayAnswerStreams) after ending the waits, so none outlives it.
#include <memory>

namespace kelvox {

class EventStreamQueue;
struct RelayRequest;

// Where the reason of a failed answer goes in its error text.
enum class RelayFailedEnding {
    // "*Error: <reason>*", after a "\n\n" that first ends the client's event
    // when its bytes so far stop inside one (POST /api/relay/chat/<id>).
    OwnEvent,
    // "\n\n*Error: <reason>*", appended to the text shown (node chat).
    AppendedText,
};

std::shared_ptr<EventStreamQueue> relayAnswerStream(std::shared_ptr<RelayRequest> request,
                                                    RelayFailedEnding ending);

// Waits for every forwarder to end; call after RelayManager::endWaits.
void joinRelayAnswerStreams();

}  // namespace kelvox
