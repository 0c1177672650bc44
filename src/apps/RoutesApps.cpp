// The app management routes under /api/apps: app records (list, create, read,
// update, delete). They sit behind the server's sign-in gate like every other
// /api/ route. The work itself is in apps/AppStore; here bodies are read
// strictly (a wrong type is a 400 that changes nothing) and database failures
// answer 500 with their text.
#include <httplib.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "apps/AppDatabase.h"
#include "apps/AppStore.h"
#include "core/Database.h"
#include "core/Json.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"

namespace kelvox {

namespace {

using Handler = httplib::Server::Handler;

// Runs `work`; a failure other than the client's own (HttpError) answers 500
// with its text.
template <typename Work>
void answerOrFail(httplib::Response& res, Work&& work) {
    try {
        work();
    } catch (const HttpError&) {
        throw;
    } catch (const std::exception& e) {
        sendError(res, 500, sanitizeUtf8(e.what()));
    }
}

void listApps(const httplib::Request&, httplib::Response& res) {
    answerOrFail(res, [&] {
        json rows = Database::instance().query(
            "SELECT id, name, description, slug, status, icon_url, created_at, updated_at, created_by FROM apps "
            "ORDER BY updated_at DESC");
        sendJson(res, {{"apps", std::move(rows)}});
    });
}

Handler createApp(ServerContext context) {
    return [context](const httplib::Request& req, httplib::Response& res) {
        const JsonBody body = JsonBody::parse(req);
        apps::NewApp app;
        app.name = body.stringOr("name", "");
        app.description = body.stringOr("description", "");
        app.slug = body.stringOr("slug", "");
        if (app.name.empty()) throw HttpError(400, "name required");
        if (body.has("slug") && !isValidAppSlug(app.slug)) throw HttpError(400, "invalid slug");
        app.createdBy = getRequestUser(req, context.keyManager);
        answerOrFail(res, [&] {
            const apps::CreatedApp created = apps::createApp(app);
            sendJson(res, {{"created", true}, {"id", created.id}, {"slug", created.slug}});
        });
    };
}

void readApp(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    answerOrFail(res, [&] {
        json row = Database::instance().queryOne("SELECT * FROM apps WHERE id = ?1", {id});
        if (row.is_null()) return sendError(res, 404, "app not found");
        row["files"] = apps::listAppFiles(id);
        sendJson(res, row);
    });
}

void updateApp(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const JsonBody body = JsonBody::parse(req);
    // Every member is checked before the first change.
    std::vector<std::pair<const char*, std::string>> changes;
    for (const char* key : {"name", "description", "status", "icon_url"})
        if (auto value = body.optString(key)) changes.emplace_back(key, *value);
    answerOrFail(res, [&] {
        const std::string now = std::to_string(apps::nowMillis());
        for (const auto& [key, value] : changes)
            Database::instance().execute(
                std::string("UPDATE apps SET ") + key + " = ?1, updated_at = ?2 WHERE id = ?3", {value, now, id});
        sendJson(res, {{"updated", true}});
    });
}

void deleteApp(const httplib::Request& req, httplib::Response& res) {
    const std::string idOrSlug = req.matches[1].str();
    answerOrFail(res, [&] {
        if (!apps::deleteApp(idOrSlug)) return sendError(res, 404, "app not found");
        sendJson(res, {{"deleted", true}});
    });
}

}  // namespace

void registerAppRoutes(httplib::Server& server, ServerContext context) {
    server.Get("/api/apps", listApps);
    server.Post("/api/apps", createApp(context));
    server.Get(R"(/api/apps/([^/]+))", readApp);
    server.Put(R"(/api/apps/([^/]+))", updateApp);
    server.Delete(R"(/api/apps/([^/]+))", deleteApp);
}

}  // namespace kelvox
