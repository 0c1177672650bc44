// Sub-agent routes of the REST API (not used by the web UI): spawn, list,
// read and cancel sub-agent tasks, and look at the live write leases. All
// rules (depth, scope, storage, cancellation) belong to the SubAgentManager;
// these handlers map its answers to HTTP.
#include <httplib.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/Json.h"
#include "core/PlatformSettings.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "session/LeaseManager.h"
#include "session/SubAgentManager.h"

namespace kelvox {

namespace {

using TaskRecord = SubAgentManager::TaskRecord;

// Builds the one JSON shape shared by the list and single-task replies, so both endpoints describe
// a task the same way; "result" comes from resultValue() rather than a raw field, and the
// timestamps and token counts are copied as stored.
json taskDocument(const TaskRecord& r) {
    return json{{"task_id", r.id},
                {"parent_task_id", r.parent_task_id},
                {"session_id", r.session_id},
                {"goal", r.goal},
                {"allowed_paths", r.allowed_paths},
                {"allowed_tools", r.allowed_tools},
                {"depth", r.depth},
                {"status", r.status},
                {"error", r.error},
                {"result", r.resultValue()},
                {"prompt_tokens", r.prompt_tokens},
                {"completion_tokens", r.completion_tokens},
                {"created_at", r.created_at},
                {"started_at", r.started_at},
                {"finished_at", r.finished_at},
                {"cancel_requested", r.cancel_requested}};
}

// The list limit: a base-10 number at the start of the text (blanks and a
// sign allowed, the rest ignored), 50 when there is none or it leaves the
// int range; then kept within 1..500.
int listLimit(const httplib::Request& req) {
    int limit = 50;
    if (req.has_param("limit")) {
        const std::string text = req.get_param_value("limit");
        // strtol sets errno only on overflow and never clears it, so it is reset here; otherwise
        // an ERANGE left by an earlier call would throw away a valid limit.
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        // end == start means no digits were read, so "abc" keeps 50. ERANGE catches values beyond
        // long, and the INT bounds catch values that fit a long but not an int. So "20x" gives 20,
        // "0" passes here and is raised to 1 below, and "9999" is cut to 500.
        if (end != text.c_str() && errno != ERANGE && value >= INT_MIN && value <= INT_MAX)
            limit = static_cast<int>(value);
    }
    return std::clamp(limit, 1, 500);
}

// The string items of the list member `key`; other items, and a member that
// is not a list, are passed over.
std::vector<std::string> stringElements(const json& body, const char* key) {
    std::vector<std::string> out;
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

void handleList(const httplib::Request& req, httplib::Response& res) {
    // An absent status parameter is passed to list() as an empty string; what that selects is left
    // to the manager.
    const std::string status = req.has_param("status") ? req.get_param_value("status") : std::string();
    json items = json::array();
    for (const auto& r : SubAgentManager::instance().list(status, listLimit(req))) items.push_back(taskDocument(r));
    // The count is read before items is moved into the reply, since a moved-from json cannot be
    // relied on for its size.
    const std::size_t count = items.size();
    sendJson(res, json{{"count", count}, {"max_depth", platformSettings::subagentsMaxDepth()},
                       {"subagents", std::move(items)}});
}

void handleGet(const httplib::Request& req, httplib::Response& res) {
    // matches[1] is the id captured by the route pattern, so it holds only letters, digits, "_"
    // and "-".
    const auto record = SubAgentManager::instance().get(req.matches[1].str());
    if (!record) {
        sendError(res, 404, "not_found");
        return;
    }
    sendJson(res, taskDocument(*record));
}

void handleSpawn(const httplib::Request& req, httplib::Response& res) {
    json given = parseRequestJson(req);
    if (given.is_discarded()) {
        sendError(res, 400, "invalid_json");
        return;
    }
    const JsonBody parsed(std::move(given));
    // body refers into parsed, so it stays valid only while parsed lives, which is the whole
    // handler.
    const json& body = parsed.raw();

    SubAgentManager::SpawnOptions options;
    options.goal = parsed.stringOr("goal", "");
    options.parent_task_id = parsed.stringOr("parent_task_id", "");
    options.session_id = parsed.stringOr("session_id", "");
    options.parent_conv_id = parsed.stringOr("parent_conv_id", "");
    options.model = parsed.stringOr("model", "");
    options.allowed_paths = stringElements(body, "allowed_paths");
    options.allowed_tools = stringElements(body, "allowed_tools");
    // Absent or null leaves the option's default. true and false become 1 and 0. A number is
    // truncated toward zero, so 2.9 gives 2 and -0.5 gives 0. A string, array or object ends the
    // request with a 400.
    if (auto it = body.find("parent_depth"); it != body.end() && !it->is_null()) {
        if (it->is_boolean()) {
            options.parent_depth = it->get<bool>() ? 1 : 0;
        } else if (it->is_number()) {
            const double value = std::trunc(it->get<double>());
            // Out of the int range: refused below like any depth outside 0..16.
            options.parent_depth = value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : -1;
        } else {
            throw HttpError(400, "parent_depth must be a number");
        }
    }

    const auto r = SubAgentManager::instance().spawn(options);
    // On success the reply is 201, and its "pending" status is written here rather than read back
    // from the manager.
    if (r.ok) {
        sendJson(res, json{{"depth", r.depth}, {"max_depth", r.max_depth}, {"status", "pending"}, {"task_id", r.task_id}},
                 201);
        return;
    }
    // Error codes map to HTTP statuses: "subagents_disabled" and "max_depth_exceeded" give 409,
    // "spawn_failed" gives 500, and any other code stays 400. attempted_depth carries the depth
    // the manager computed.
    int status = 400;
    if (r.error == "subagents_disabled" || r.error == "max_depth_exceeded") status = 409;
    if (r.error == "spawn_failed") status = 500;
    sendJson(res,
             json{{"attempted_depth", r.depth}, {"error", r.error}, {"max_depth", r.max_depth}, {"message", r.message}},
             status);
}

void handleCancel(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    // The reply is 200 whether cancel() returns true or false; "signalled" reports that value and
    // there is no 404 path here.
    const bool signalled = SubAgentManager::instance().cancel(id);
    sendJson(res, json{{"signalled", signalled}, {"task_id", id}});
}

void handleLeases(const httplib::Request&, httplib::Response& res) {
    json leases = json::array();
    for (const auto& l : LeaseManager::list()) {
        leases.push_back(json{{"acquired_at", l.acquired_at},
                              {"expires_at", l.expires_at},
                              {"id", l.id},
                              {"resource_key", l.resource_key},
                              {"task_id", l.task_id}});
    }
    // As in handleList, the count is taken before the array is moved into the reply.
    const std::size_t count = leases.size();
    sendJson(res, json{{"count", count}, {"leases", std::move(leases)}});
}

}  // namespace

void registerSubAgentRoutes(httplib::Server& server, ServerContext context) {
    // Ids in the two capturing routes must match [A-Za-z0-9_\-]+, so a request with any other
    // character in the id matches no route here.
    bindRoutes(server, context,
               {
                   {Method::Get, "/api/subagents", handleList},
                   {Method::Get, R"(/api/subagents/([A-Za-z0-9_\-]+))", handleGet},
                   {Method::Post, "/api/subagents", handleSpawn},
                   {Method::Post, R"(/api/subagents/([A-Za-z0-9_\-]+)/cancel)", handleCancel},
                   {Method::Get, "/api/subagents-debug/leases", handleLeases},
               });
}

}  // namespace kelvox
