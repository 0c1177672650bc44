// The administrator's SQL console on the main database: one request runs one
// statement and answers its rows or its change count.
//
// Running the administrator's own SQL is the job here, so what guards it is
// who may call: an administrator's bearer session, and while no account with
// a password exists (nobody can sign in yet), only a caller on this machine.
// The statement itself runs under the database's console authorizer (no
// ATTACH, no transaction control, no setting pragmas), see Database.h.
#include <httplib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "security/MasterKeyManager.h"
#include "server/HttpReply.h"
#include "server/RequestPipeline.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"

namespace kelvox {

namespace {

constexpr std::size_t kLoggedSqlBytes = 200;

// An administrator's request; while no account with a password exists, any
// request from this machine. The open gate already keeps "/api/" to local
// callers; the console does not rely on that alone.
bool mayUseConsole(const httplib::Request& req, MasterKeyManager* manager) {
    if (!isAdminRequest(req, manager)) return false;
    return MasterKeyManager::hasAnyPasswordSet() || isLoopbackAddress(req.remote_addr);
}

void runQuery(const ServerContext& context, const httplib::Request& req, httplib::Response& res) {
    if (!mayUseConsole(req, context.keyManager)) return sendError(res, 403, "admin access required");
    const JsonBody parsed = JsonBody::parse(req);
    const json& body = parsed.raw();
    const std::string sql = parsed.stringOr("sql", "");
    if (sql.empty()) return sendError(res, 400, "sql required");

    // Every parameter is bound as text: a string as itself, anything else
    // as its compact JSON text.
    std::vector<std::string> params;
    auto given = body.find("params");
    if (given != body.end() && given->is_array())
        for (const json& p : *given) params.push_back(p.is_string() ? p.get<std::string>() : dumpJson(p));

    json reply;
    try {
        reply = Database::instance().runConsoleStatement(sql, params);
    } catch (const std::invalid_argument& e) {
        // The statement's own fault: the caller needs SQLite's reason.
        return sendError(res, 400, e.what());
    }
    // A failure of the store itself goes to the fail-safe (500, detail logged).
    sendJson(res, reply);
    LogBuffer::instance().debug("db", "Query executed", {{"sql", utf8Truncate(sql, kLoggedSqlBytes)}});
}

}  // namespace

void registerDBRoutes(httplib::Server& server, ServerContext context) {
    bindRoutes(server, context, {{Method::Post, "/api/db/query", runQuery}});
}

}  // namespace kelvox
