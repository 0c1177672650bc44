#pragma once
// Small reply and request helpers shared by the route files.
#include <string>
#include <string_view>

#include "core/JsonFwd.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelvox {

class EventStreamQueue;

// Sets `status` and a compact JSON body (members sorted by key, bad UTF-8
// replaced) with content type "application/json".
void sendJson(httplib::Response& res, const json& body, int status = 200);
// Sets `status` and the body {"error": message}.
void sendError(httplib::Response& res, int status, std::string_view message);
// The request body parsed as JSON (depth-bounded); a discarded value when it
// is not valid JSON (check is_discarded()). Route handlers read bodies with
// JsonBody (server/RequestBody.h), which builds on this.
json parseRequestJson(const httplib::Request& req);
// The request's bearer token: the text after "Bearer " of the first
// Authorization header, or empty when there is none of that form.
std::string bearerToken(const httplib::Request& req);

// Serves `queue` as the reply's event stream ("text/event-stream"): every
// chunk as it comes, the end of the body once the producer has closed the
// queue. A client that has gone abandons the queue, so its producer stops
// queueing.
void streamEvents(httplib::Response& res, std::shared_ptr<EventStreamQueue> queue);

}  // namespace kelvox
