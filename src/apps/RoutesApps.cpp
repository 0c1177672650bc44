// The app management routes under /api/apps: app records (list, create, read,
// update, delete), their files, the token and the size cap, export into the
// workspace and icon generation. They sit behind the server's sign-in gate
// like every other /api/ route. The work itself is in apps/; here bodies are
// read strictly (a wrong type is a 400 that changes nothing), an unknown app
// is a 404 before any outside call, and database failures answer 500 with
// their text.
#include <httplib.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "apps/AppDatabase.h"
#include "apps/AppExport.h"
#include "apps/AppIcon.h"
#include "apps/AppStore.h"
#include "apps/AppTokens.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/PlatformSettings.h"
#include "core/TimeUtil.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"

namespace kelvox {

namespace {

// Runs `work`; a failure other than the client's own (HttpError) answers 500
// with its text.
template <typename Work>
void answerOrFail(httplib::Response& res, Work&& work) {
    try {
        work();
    } catch (const HttpError&) {
        // HttpError is rethrown unchanged, so a 404 from requireApp inside work reaches the same
        // handling as an HttpError thrown before work. Only std::exception-derived failures become
        // a 500 here.
        throw;
    } catch (const std::exception& e) {
        sendError(res, 500, sanitizeUtf8(e.what()));
    }
}

// Every row from apps, newest update first. No body or path input is read.
void listApps(const httplib::Request&, httplib::Response& res) {
    answerOrFail(res, [&] {
        json rows = Database::instance().query(
            "SELECT id, name, description, slug, status, icon_url, created_at, updated_at, created_by FROM "
            "apps "
            "ORDER BY updated_at DESC");
        sendJson(res, {{"apps", std::move(rows)}});
    });
}

// Validation runs in this order: JSON body, empty name, then a slug that is present but fails
// isValidAppSlug. A missing slug stays "" and is passed on as is. The reply echoes the id and slug
// that apps::createApp returns.
void createApp(const ServerContext& context, const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    apps::NewApp app;
    app.name = body.stringOr("name", "");
    app.description = body.stringOr("description", "");
    app.slug = body.stringOr("slug", "");
    if (app.name.empty()) throw HttpError(400, "name required");
    if (body.has("slug") && !isValidAppSlug(app.slug)) throw HttpError(400, "invalid slug");
    // The creator comes from getRequestUser with the request and context.keyManager, never from
    // the body.
    app.createdBy = getRequestUser(req, context.keyManager);
    answerOrFail(res, [&] {
        const apps::CreatedApp created = apps::createApp(app);
        sendJson(res, {{"created", true}, {"id", created.id}, {"slug", created.slug}});
    });
}

void readApp(const httplib::Request& req, httplib::Response& res) {
    // matches[1] is the single path segment captured by ([^/]+) in the route table.
    const std::string id = req.matches[1].str();
    answerOrFail(res, [&] {
        // queryOne gives a null json for a missing row, which is answered 404 before the file list
        // is read.
        json row = Database::instance().queryOne("SELECT * FROM apps WHERE id = ?1", {id});
        if (row.is_null()) return sendError(res, 404, "app not found");
        // The file list is attached under "files", next to the app's own columns.
        row["files"] = apps::listAppFiles(id);
        sendJson(res, row);
    });
}

void updateApp(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const JsonBody body = JsonBody::parse(req);
    // Every member is checked before the first change.
    std::vector<std::pair<const char*, std::string>> changes;
    // Pairs of column name and new text. The column name only ever comes from this fixed list of
    // four, never from the body.
    for (const char* key : {"name", "description", "status", "icon_url"})
        if (auto value = body.optString(key)) changes.emplace_back(key, *value);
    answerOrFail(res, [&] {
        // One timestamp serves the whole request, so every column changed here gets the same
        // updated_at.
        const std::string now = std::to_string(unixMillis());
        // Each member is its own UPDATE and no row check is made, so an unknown id, or a body with
        // none of the four members, still answers updated true.
        for (const auto& [key, value] : changes)
            Database::instance().execute(
                std::string("UPDATE apps SET ") + key + " = ?1, updated_at = ?2 WHERE id = ?3",
                {value, now, id});
        sendJson(res, {{"updated", true}});
    });
}

void deleteApp(const httplib::Request& req, httplib::Response& res) {
    // This route hands the segment to apps::deleteApp as id or slug. A false return is the 404.
    const std::string idOrSlug = req.matches[1].str();
    answerOrFail(res, [&] {
        if (!apps::deleteApp(idOrSlug)) return sendError(res, 404, "app not found");
        sendJson(res, {{"deleted", true}});
    });
}

// 16u << 20 = 16,777,216 bytes, measured on the raw request body, so JSON quoting and escapes
// count against it.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// True when a row with this exact id exists. A slug does not match here.
bool appExists(const std::string& id) {
    return !Database::instance().queryOne("SELECT id FROM apps WHERE id = ?1", {id}).is_null();
}

// Thrown as HttpError so that, inside answerOrFail, it passes through as a 404 rather than a 500.
void requireApp(const std::string& id) {
    if (!appExists(id)) throw HttpError(404, "app not found");
}

// ---- files ---------------------------------------------------------------------

void listFiles(const httplib::Request& req, httplib::Response& res) {
    // No app check is made: the list comes straight from apps::listAppFiles for whatever id is in
    // the path.
    const std::string id = req.matches[1].str();
    answerOrFail(res, [&] { sendJson(res, {{"files", apps::listAppFiles(id)}}); });
}

void readAppFile(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    // matches[2] comes from (.+), so a filename may hold slashes, e.g. "css/site.css".
    const std::string name = req.matches[2].str();
    answerOrFail(res, [&] {
        const json row = Database::instance().queryOne(
            "SELECT content, mime_type FROM app_files WHERE app_id = ?1 AND filename = ?2", {id, name});
        if (row.is_null()) return sendError(res, 404, "file not found");
        // A row with no content member answers "", and one with no mime_type answers null.
        sendJson(res, {{"content", row.value("content", json(""))},
                       {"filename", name},
                       {"mime_type", row.value("mime_type", json(nullptr))}});
    });
}

void writeFile(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const std::string name = req.matches[2].str();
    // The size check comes before parsing, so an oversized body is never parsed.
    if (req.body.size() > kMaxFileBytes) throw HttpError(413, "request body too large");
    const JsonBody body = JsonBody::parse(req);
    // Stored exactly as sent: no decoding of entities.
    const std::string content = body.stringOr("content", "");
    // nullopt when absent. A present value must pass isValidMimeType.
    const std::optional<std::string> mime = body.optString("mime_type");
    if (mime && !apps::isValidMimeType(*mime)) throw HttpError(400, "mime_type must be type/subtype");
    answerOrFail(res, [&] {
        // Body errors (413, 400) are raised first, so only a valid body leads to the database
        // lookup for the app.
        requireApp(id);
        apps::writeAppFile(id, name, content, mime);
        sendJson(res, {{"saved", true}});
    });
}

void deleteFile(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const std::string name = req.matches[2].str();
    answerOrFail(res, [&] {
        // Deleting a file that is not there runs the same statement and still answers deleted
        // true.
        Database::instance().execute("DELETE FROM app_files WHERE app_id = ?1 AND filename = ?2", {id, name});
        sendJson(res, {{"deleted", true}});
    });
}

// ---- token and size cap ------------------------------------------------------------

void readToken(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    answerOrFail(res, [&] {
        requireApp(id);
        // requireApp runs first, so AppTokens is only asked about ids that exist.
        sendJson(res, {{"agent_token", AppTokens::ensureForAppId(id)}, {"app_id", id}});
    });
}

void rotateToken(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    answerOrFail(res, [&] {
        requireApp(id);
        // The new token replaces the stored one in place and updated_at is not touched. The log
        // line carries the id but not the token.
        const std::string token = AppTokens::generateToken();
        Database::instance().execute("UPDATE apps SET agent_token = ?1 WHERE id = ?2", {token, id});
        LogBuffer::instance().info("apps", "agent_token rotated", {{"id", id}});
        sendJson(res, {{"agent_token", token}, {"app_id", id}});
    });
}

void setCap(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    // Parsed with parseRequestJson rather than JsonBody, so this route checks types itself.
    // Invalid JSON is a 400.
    const json body = parseRequestJson(req);
    if (body.is_discarded()) throw HttpError(400, "invalid JSON");
    auto it = body.is_object() ? body.find("mb") : body.end();
    // Only a JSON integer passes: 5.0, "5" or true all give the 400. A large unsigned value such
    // as 2^63 is then clamped to 2^62 before validation, while anything up to 2^62 is read as
    // signed directly.
    if (!body.is_object() || it == body.end() || !it->is_number_integer())
        throw HttpError(400, "mb (integer) required");
    // Beyond 64 bits a value is simply out of range.
    const std::int64_t mb = it->is_number_unsigned() && it->get<std::uint64_t>() > (std::uint64_t{1} << 62)
                                ? std::int64_t{1} << 62
                                : it->get<std::int64_t>();
    // 0 skips validateAppsDbSizeCapMb and is stored as 0. Any other value, negative ones included,
    // must pass it.
    if (mb != 0) {
        try {
            platformSettings::validateAppsDbSizeCapMb(mb);
        } catch (const std::invalid_argument& e) {
            // The validator's message becomes the 400 text.
            throw HttpError(400, e.what());
        }
    }
    answerOrFail(res, [&] {
        // Validation comes before the app lookup, so a bad mb on an unknown app is a 400, not a
        // 404.
        requireApp(id);
        Database::instance().execute("UPDATE apps SET db_size_cap_mb = ?1, updated_at = ?2 WHERE id = ?3",
                                     {std::to_string(mb), std::to_string(unixMillis()), id});
        sendJson(res, {{"db_size_cap_mb", mb}, {"id", id}});
    });
}

// ---- export and icon ------------------------------------------------------------------

void exportApp(const ServerContext& context, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    // The workspace is read once from a config snapshot before the export runs.
    const std::string workspace = context.config->snapshot().workspace;
    answerOrFail(res, [&] {
        const apps::ExportResult r = apps::exportApp(id, workspace);
        if (r.outcome == apps::ExportResult::Outcome::AppNotFound)
            return sendError(res, 404, "app not found");
        if (r.outcome == apps::ExportResult::Outcome::InvalidPath) return sendError(res, 400, "invalid path");
        json skipped = json::array();
        // Each skipped file keeps its name and reason in the reply.
        for (const auto& s : r.skipped) skipped.push_back({{"name", s.name}, {"reason", s.reason}});
        json reply = {{"exported", r.failures == 0},
                      {"files", r.files},
                      {"path", r.path},
                      {"skipped", std::move(skipped)},
                      {"written", r.written}};
        // A partial export answers 500 but still sends the whole reply, with exported false and
        // the counts, so the caller sees what was written.
        if (r.failures > 0) {
            reply["error"] = std::to_string(r.failures) + " file(s) could not be written";
            return sendJson(res, reply, 500);
        }
        sendJson(res, reply);
    });
}

void generateIcon(const ServerContext& context, const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    const std::string prompt = body.stringOr("prompt", "");
    if (prompt.empty()) throw HttpError(400, "prompt required");
    apps::IconRequest icon;
    icon.appId = req.matches[1].str();
    icon.prompt = prompt;
    icon.model = body.stringOr("model", "");
    icon.resolution = body.stringOr("resolution", "");
    icon.aspectRatio = body.stringOr("aspect_ratio", "");
    const ServeConfig settings = context.config->snapshot();
    // The configured xai_api_key wins. The XAI_API_KEY environment variable is only read when that
    // is empty.
    icon.apiKey = settings.xai_api_key;
    if (icon.apiKey.empty()) {
        const char* env = std::getenv("XAI_API_KEY");
        if (env) icon.apiKey = env;
    }
    icon.defaultModel = settings.media_model;
    icon.workspace = settings.workspace;
    answerOrFail(res, [&] {
        // An unknown app is a 404 before the missing-key 500, and both come before any call to
        // apps::generateIcon.
        requireApp(icon.appId);
        if (icon.apiKey.empty()) return sendError(res, 500, "no API key configured");
        const apps::IconResult r = apps::generateIcon(icon);
        // Any non-200 status from apps::generateIcon is passed through with its error text.
        if (r.status != 200) return sendError(res, r.status, r.error);
        sendJson(res, {{"generated", true}, {"icon_url", r.iconUrl}});
    });
}

}  // namespace

void registerAppRoutes(httplib::Server& server, ServerContext context) {
    // The id group ([^/]+) cannot hold a slash, so "/api/apps/x/files" never matches the plain app
    // routes. The filename group (.+) may hold slashes.
    bindRoutes(server, context,
               {
                   {Method::Get, "/api/apps", listApps},
                   {Method::Post, "/api/apps", createApp},
                   {Method::Get, R"(/api/apps/([^/]+))", readApp},
                   {Method::Put, R"(/api/apps/([^/]+))", updateApp},
                   {Method::Delete, R"(/api/apps/([^/]+))", deleteApp},
                   {Method::Get, R"(/api/apps/([^/]+)/files)", listFiles},
                   {Method::Get, R"(/api/apps/([^/]+)/files/(.+))", readAppFile},
                   {Method::Put, R"(/api/apps/([^/]+)/files/(.+))", writeFile},
                   {Method::Delete, R"(/api/apps/([^/]+)/files/(.+))", deleteFile},
                   {Method::Get, R"(/api/apps/([^/]+)/token)", readToken},
                   {Method::Post, R"(/api/apps/([^/]+)/token/rotate)", rotateToken},
                   {Method::Put, R"(/api/apps/([^/]+)/db-cap)", setCap},
                   {Method::Post, R"(/api/apps/([^/]+)/export)", exportApp},
                   {Method::Post, R"(/api/apps/([^/]+)/generate-icon)", generateIcon},
               });
}

}  // namespace kelvox
