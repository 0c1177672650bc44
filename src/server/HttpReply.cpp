#include "server/HttpReply.h"

#include <httplib.h>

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
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return {};
    return header.substr(prefix.size());
}

}  // namespace kelvox
