#pragma once
// Small reply and request helpers shared by the route files.
#include <optional>
#include <string>
#include <string_view>

#include "core/JsonFwd.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelvox {

// Sets `status` and a compact JSON body (members sorted by key, bad UTF-8
// replaced) with content type "application/json".
void sendJson(httplib::Response& res, const json& body, int status = 200);
// Sets `status` and the body {"error": message}.
void sendError(httplib::Response& res, int status, std::string_view message);
// The request body parsed as JSON (depth-bounded); a discarded value when it
// is not valid JSON (check is_discarded()).
json parseRequestJson(const httplib::Request& req);
// The request body when it is a JSON object; otherwise answers 400 ("invalid
// JSON" or "request body must be a JSON object") and gives nothing.
std::optional<json> objectBody(const httplib::Request& req, httplib::Response& res);
// The request's bearer token: the text after "Bearer " of the first
// Authorization header, or empty when there is none of that form.
std::string bearerToken(const httplib::Request& req);

}  // namespace kelvox
