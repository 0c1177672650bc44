/*
 * Builds JSON and error replies, reads the bearer token from a request, and serves an event-stream
 * queue as a chunked reply. The stream's provider pulls chunks from the queue and, whenever the
 * client has gone or the reply ends, abandons the queue so its producer stops.
 */
#include "server/HttpReply.h"

#include <httplib.h>

#include <chrono>

#include "core/EventStreamQueue.h"
#include "core/Json.h"

namespace kelvox {

void sendJson(httplib::Response& res, const json& body, int status) {
    res.status = status;
    res.set_content(dumpJson(body), "application/json");
}

void sendError(httplib::Response& res, int status, std::string_view message) {
    sendJson(res, json{{"error", std::string(message)}}, status);
}

json parseRequestJson(const httplib::Request& req) {
    return parseJsonBoundedOrDiscarded(req.body);
}

std::string bearerToken(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // The header must be longer than the prefix, so a bare "Bearer " gives an empty token, just as
    // a missing header does.
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return {};
    return header.substr(prefix.size());
}

void streamEvents(httplib::Response& res, std::shared_ptr<EventStreamQueue> queue) {
    // How long one read waits before the connection is looked at again.
    constexpr std::chrono::milliseconds kStreamWait{250};
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [queue](std::size_t, httplib::DataSink& sink) {
            // Data chunks are written back to back inside one call. Only End or Idle returns
            // control to the library.
            for (;;) {
                EventStreamQueue::Chunk chunk = queue->next(kStreamWait);
                switch (chunk.kind) {
                    case EventStreamQueue::Chunk::Kind::Data:
                        if (!sink.write(chunk.data.data(), chunk.data.size())) {
                            queue->abandon();
                            return false;
                        }
                        continue;
                    case EventStreamQueue::Chunk::Kind::End:
                        sink.done();
                        return true;
                    // Nothing arrived within kStreamWait. Returning true makes the library call
                    // the provider again, and a socket that is no longer writable means the client
                    // has left.
                    case EventStreamQueue::Chunk::Kind::Idle:
                        if (sink.is_writable && !sink.is_writable()) {
                            queue->abandon();
                            return false;
                        }
                        return true;
                }
            }
        },
        // However the response ends, nobody reads the queue any more.
        [queue](bool) { queue->abandon(); });
}

}  // namespace kelvox
