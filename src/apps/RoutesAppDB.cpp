// The app-facing routes: an app's own pages (through the client script)
// read and write the app's private database, describe and download it, and
// read three fixed views of the main database. They authenticate with the
// app's bearer token, not a user's session (the sign-in gate lets exactly
// these paths through), and each successful use except the schema is
// recorded in app_usage. Also serves the client script /apps/<slug>/_sdk.js.
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apps/AppDatabase.h"
#include "apps/AppStore.h"
#include "apps/AppTokens.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/PlatformSettings.h"
#include "core/TimeUtil.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"

namespace kelvox {

namespace {

constexpr std::size_t kMaxBodyBytes = 16u << 20;

const std::map<std::string, std::string>& mainDbViews() {
    static const std::map<std::string, std::string> views = {
        {"my_app",
         "SELECT id, slug, name, description, icon_url, status, created_at, updated_at FROM apps WHERE slug "
         "= ?1 "
         "LIMIT 1"},
        {"articles_public",
         "SELECT id, title, summary, tags, created_at FROM articles ORDER BY created_at DESC LIMIT 500"},
        {"apps_directory",
         "SELECT slug, name, description, icon_url FROM apps WHERE status = 'active' ORDER BY updated_at "
         "DESC LIMIT 500"},
    };
    return views;
}

void recordUsage(const std::string& appId, const char* kind, std::int64_t bytes) {
    try {
        Database::instance().execute(
            "INSERT INTO app_usage (app_id, timestamp, kind, bytes) VALUES (?1, ?2, ?3, ?4)",
            {appId, std::to_string(unixMillis()), kind, std::to_string(bytes)});
    } catch (const std::exception& e) {
        spdlog::warn("App usage not recorded for {}: {}", appId, e.what());
    }
}

// The checked request: its app, or the refusal already answered.
std::optional<AppAuthContext> authenticate(const httplib::Request& req, httplib::Response& res,
                                           bool needsDb) {
    const std::string slug = req.matches[1].str();
    AppAuthContext ctx =
        authenticateAppRequest(req.get_header_value("Authorization"), req.get_header_value("Referer"), slug);
    if (!ctx.ok) {
        res.status = ctx.status;
        res.set_content(ctx.errorBody, "application/json");
        return std::nullopt;
    }
    if (needsDb && !ctx.dbEnabled) {
        sendError(res, 403, "db disabled for this app");
        return std::nullopt;
    }
    return ctx;
}

int effectiveCap(const AppAuthContext& ctx) {
    return ctx.dbSizeCapMb >= 1 ? ctx.dbSizeCapMb : platformSettings::appsDbSizeCapMb();
}

JsonBody boundedBody(const httplib::Request& req) {
    if (req.body.size() > kMaxBodyBytes) throw HttpError(413, "request body too large");
    return JsonBody::parse(req);
}

std::vector<json> positionalParams(const JsonBody& body) {
    std::vector<json> params;
    const json& raw = body.raw();
    auto it = raw.find("params");
    if (it != raw.end() && it->is_array())
        for (const json& p : *it) params.push_back(p);
    return params;
}

// The answer to a failed statement: quota, sandbox or other.
void answerStatementFailure(httplib::Response& res, const std::string& message, int cap) {
    if (message.find("database or disk is full") != std::string::npos) {
        sendJson(res, {{"code", "quota_exceeded"}, {"error", "db_quota_exceeded"}, {"limit_mb", cap}}, 507);
    } else if (message.find("not authorized") != std::string::npos ||
               message.find("authorization denied") != std::string::npos) {
        sendJson(res, {{"code", "sandbox_denied"}, {"error", message}}, 403);
    } else {
        sendError(res, 500, message);
    }
}

void runStatement(bool forExecute, const httplib::Request& req, httplib::Response& res) {
    auto ctx = authenticate(req, res, true);
    if (!ctx) return;
    const JsonBody body = boundedBody(req);
    const std::string sql = body.stringOr("sql", "");
    if (sql.empty()) throw HttpError(400, "sql required");
    const std::vector<json> params = positionalParams(body);
    const int cap = effectiveCap(*ctx);
    try {
        auto db = AppDatabase::forSlug(ctx->slug);
        db->setPageLimitForCap(cap);
        if (forExecute) {
            sendJson(res, db->execute(sql, params));
            recordUsage(ctx->appId, "db_write", static_cast<std::int64_t>(sql.size()));
        } else {
            json rows = db->query(sql, params);
            const std::size_t count = rows.size();
            sendJson(res, {{"count", count}, {"rows", std::move(rows)}});
            recordUsage(ctx->appId, "db_read", static_cast<std::int64_t>(res.body.size()));
        }
    } catch (const std::exception& e) {
        answerStatementFailure(res, sanitizeUtf8(e.what()), cap);
    }
}

void runQuery(const httplib::Request& req, httplib::Response& res) {
    runStatement(false, req, res);
}
void runExecute(const httplib::Request& req, httplib::Response& res) {
    runStatement(true, req, res);
}

void describe(const httplib::Request& req, httplib::Response& res) {
    auto ctx = authenticate(req, res, true);
    if (!ctx) return;
    try {
        auto db = AppDatabase::forSlug(ctx->slug);
        json schema = db->schema();
        schema["size_bytes"] = db->diskBytes();
        schema["size_cap_mb"] = effectiveCap(*ctx);
        sendJson(res, schema);
    } catch (const std::exception& e) {
        sendError(res, 500, sanitizeUtf8(e.what()));
    }
}

void download(const httplib::Request& req, httplib::Response& res) {
    auto ctx = authenticate(req, res, true);
    if (!ctx) return;
    try {
        auto db = AppDatabase::forSlug(ctx->slug);
        std::error_code ec;
        if (!std::filesystem::exists(db->filePath(), ec)) return sendError(res, 404, "no db file yet");
        std::string bytes = db->exportBytes();
        const auto size = static_cast<std::int64_t>(bytes.size());
        res.set_header("Content-Disposition", "attachment; filename=\"" + ctx->slug + ".db\"");
        res.set_content(std::move(bytes), "application/x-sqlite3");
        recordUsage(ctx->appId, "db_read", size);
    } catch (const std::exception& e) {
        sendError(res, 500, sanitizeUtf8(e.what()));
    }
}

void readView(const httplib::Request& req, httplib::Response& res) {
    auto ctx = authenticate(req, res, false);
    if (!ctx) return;
    const JsonBody body = boundedBody(req);
    const std::string view = body.stringOr("view", "");
    auto found = mainDbViews().find(view);
    if (found == mainDbViews().end()) {
        sendJson(res,
                 {{"available", {"my_app", "apps_directory", "articles_public"}}, {"error", "unknown view"}},
                 400);
        return;
    }
    std::vector<std::string> params;
    if (view == "my_app") {
        params.push_back(ctx->slug);  // a page reads only its own app's row
    } else {
        for (const json& p : positionalParams(body))
            params.push_back(p.is_string() ? p.get<std::string>() : dumpJson(p));
    }
    try {
        json rows = Database::instance().query(found->second, params);
        const std::size_t count = rows.size();
        sendJson(res, {{"count", count}, {"rows", std::move(rows)}, {"view", view}});
        recordUsage(ctx->appId, "main_read", 0);
    } catch (const std::exception& e) {
        sendError(res, 500, sanitizeUtf8(e.what()));
    }
}

// A text between single quotes of a script: nothing in it can end the string
// or the script element.
std::string scriptString(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '\'' || c == '<' || c == '\n' || c == '\r' || c == '"') {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
            out += hex[static_cast<unsigned char>(c) & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string clientScript(const std::string& slug, const std::string& token, bool dbOn, bool aiOn) {
    std::string s;
    s.reserve(4096);
    s += "// kelvox SDK \xE2\x80\x94 auto-generated, do not edit.\n";
    s += "// Docs: /platform/apps/sdk.html\n";
    s += "(function(){\n";
    s += "  var SLUG = '" + scriptString(slug) + "';\n";
    s += "  var TOKEN = '" + scriptString(token) + "';\n";
    s += "  var BASE = '/api/apps/' + SLUG;\n";
    s += "  function hdrs(){return {\n";
    s += "    'Content-Type':'application/json',\n";
    s += "    'Authorization':'Bearer '+TOKEN\n";
    s += "  };}\n";
    s += "  async function jfetch(path, init){\n";
    s += "    var r = await fetch(BASE+path, init||{});\n";
    s += "    var t = await r.text();\n";
    s += "    var body = t ? JSON.parse(t) : {};\n";
    s += "    if(!r.ok){ var e = new Error(body.error||('HTTP '+r.status));\n";
    s += "      e.status=r.status; e.body=body; throw e; }\n";
    s += "    return body;\n";
    s += "  }\n";
    s += "  var db = {\n";
    s += "    query: function(sql, params){\n";
    s += "      return jfetch('/db/query', {method:'POST',headers:hdrs(),\n";
    s += "        body:JSON.stringify({sql:sql, params:params||[]})});\n";
    s += "    },\n";
    s += "    execute: function(sql, params){\n";
    s += "      return jfetch('/db/execute', {method:'POST',headers:hdrs(),\n";
    s += "        body:JSON.stringify({sql:sql, params:params||[]})});\n";
    s += "    },\n";
    s += "    schema: function(){\n";
    s += "      return jfetch('/db/schema', {headers:hdrs()});\n";
    s += "    }\n";
    s += "  };\n";
    s += "  var main = {\n";
    s += "    query: function(view, params){\n";
    s += "      return jfetch('/main/query', {method:'POST',headers:hdrs(),\n";
    s += "        body:JSON.stringify({view:view, params:params||[]})});\n";
    s += "    }\n";
    s += "  };\n";
    s += "  var ai = {\n";
    s += "    chat: async function(){ throw new Error('kelvox.ai not enabled yet'); },\n";
    s += "    stream: async function(){ throw new Error('kelvox.ai not enabled yet'); }\n";
    s += "  };\n";
    s += "  window.kelvox = {\n";
    s += "    slug: SLUG,\n";
    s += std::string("    db: ") + (dbOn ? "db" : "null") + ",\n";
    s += "    main: main,\n";
    s += std::string("    ai: ") + (aiOn ? "ai" : "null") + "\n";
    s += "  };\n";
    s += "})();\n";
    return s;
}

void serveClientScript(const httplib::Request& req, httplib::Response& res) {
    const std::string slug = req.matches[1].str();
    const json row = Database::instance().queryOne(
        "SELECT id, agent_token, db_enabled, ai_enabled FROM apps WHERE slug = ?1 AND status = 'active'",
        {slug});
    if (row.is_null()) {
        res.status = 404;
        res.set_content("// kelvox sdk: app not found\n", "application/javascript");
        return;
    }
    std::string token = jsonString(row, "agent_token");
    try {
        if (token.empty()) token = AppTokens::ensureForAppId(row.at("id").get<std::string>());
    } catch (const std::exception& e) {
        res.status = 500;
        res.set_content("// sdk error: " + sanitizeUtf8(e.what()) + "\n", "application/javascript");
        return;
    }
    const bool dbOn = jsonValue<std::int64_t>(row, "db_enabled", 1) != 0;
    const bool aiOn = jsonValue<std::int64_t>(row, "ai_enabled", 1) != 0;
    res.set_header("Cache-Control", "no-store");
    res.set_content(clientScript(slug, token, dbOn, aiOn), "application/javascript");
}

}  // namespace

void registerAppDBRoutes(httplib::Server& server, ServerContext context) {
    bindRoutes(server, context,
               {
                   {Method::Post, R"(/api/apps/([^/]+)/db/query)", runQuery},
                   {Method::Post, R"(/api/apps/([^/]+)/db/execute)", runExecute},
                   {Method::Get, R"(/api/apps/([^/]+)/db/schema)", describe},
                   {Method::Get, R"(/api/apps/([^/]+)/db/export)", download},
                   {Method::Post, R"(/api/apps/([^/]+)/main/query)", readView},
                   {Method::Get, R"(/apps/([^/]+)/_sdk\.js)", serveClientScript},
               });
}

}  // namespace kelvox
