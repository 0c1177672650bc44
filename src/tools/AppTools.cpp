// The app tools: create_app, edit_app_file, list_apps, app_token,
// app_db_execute and app_db_set_cap. They work on the same records as the app
// routes (apps/AppStore), so apps made here show in the web UI and the reverse.
// Every tool needs the main database: the server opens it, and in a headless
// run the first app tool does.
#include "core/TimeUtil.h"
#include "tools/BuiltinTools.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "apps/AppDatabase.h"
#include "apps/AppStore.h"
#include "apps/AppTokens.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/PlatformSettings.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace {

// Model-written text that came entity-escaped as a whole ("&lt;p&gt;" and no
// raw angle bracket) is decoded; anything else is stored as written.
std::string decodedIfEscaped(const std::string& text) {
    // For example "&lt;p&gt;hi&lt;/p&gt;" is stored as "<p>hi</p>", while "<p>a &amp; b</p>" is
    // kept as written because it already has raw brackets.
    if (!hasHtmlEscapes(text) || text.find_first_of("<>") != std::string::npos) return text;
    return unescapeHtml(text);
}

// Runs `work`; any failure becomes {"error": message}.
template <typename Work>
std::string orError(Work&& work) {
    // Only std::exception is caught; every lambda passed here must return std::string on all its
    // paths, which is why literal error replies inside them are wrapped in std::string.
    try {
        return work();
    } catch (const std::exception& e) {
        return toolError(e.what());
    }
}

}  // namespace

// Only name is required; an empty html is passed on to createApp as it is.
std::string toolCreateApp(ToolExecutor&, const json& args) {
    mainDatabase();  // a headless run opens it here
    apps::NewApp app;
    app.name = getStringArg(args, "name");
    if (app.name.empty()) return R"({"error": "name required"})";
    app.description = getStringArg(args, "description");
    // The html goes through the same escape check as edit_app_file's content.
    app.html = decodedIfEscaped(getStringArg(args, "html"));
    // Apps made through this tool are recorded as created by agent.
    app.createdBy = "agent";
    // createApp picks the id and the slug, and the reply builds the app's address from the slug.
    const apps::CreatedApp created = apps::createApp(app);
    // The reply stresses the id because edit_app_file looks apps up by id only.
    return toolResult({
        {"status", "ok"},
        {"id", created.id},
        {"slug", created.slug},
        {"url", "/apps/" + created.slug + "/"},
        {"message", "App created successfully. Use the 'id' field below when calling edit_app_file."},
        {"IMPORTANT", "To add/edit files, call edit_app_file with app_id='" + created.id +
                          "'. Do NOT use the app name as app_id."},
    });
}

std::string toolEditAppFile(ToolExecutor&, const json& args) {
    mainDatabase();  // a headless run opens it here
    const std::string appId = getStringArg(args, "app_id");
    const std::string filename = getStringArg(args, "filename");
    // content is not required here, unlike app_id and filename.
    if (appId.empty() || filename.empty())
        return R"({"error": "app_id and filename required. app_id must be the ID string returned by create_app (not the app name)."})";
    const std::string content = decodedIfEscaped(getStringArg(args, "content"));
    // The lookup is by id alone, so a name or slug passed as app_id finds nothing.
    const json app = Database::instance().queryOne("SELECT id, name, slug FROM apps WHERE id = ?1", {appId});
    if (app.is_null()) {
        // On a miss, the five most recently updated apps are returned so the model can pick a real
        // id.
        const json recent =
            Database::instance().query("SELECT id, name, slug FROM apps ORDER BY updated_at DESC LIMIT 5");
        return toolResult(
            {{"error", "App not found with id '" + appId +
                           "'. The app_id must be the ID returned by create_app, not the app name "
                           "or slug."},
             {"available_apps", recent}});
    }
    // The file is written only after the app row was found.
    apps::writeAppFile(appId, filename, content, std::nullopt);
    const std::string name = jsonString(app, "name");
    return toolResult({{"status", "ok"},
                       {"app_id", appId},
                       {"app_name", name},
                       {"message", "File " + filename + " saved to app '" + name + "'"}});
}

std::string toolListApps(ToolExecutor&, const json&) {
    mainDatabase();  // a headless run opens it here
    // Every app is returned, most recently updated first, with no limit.
    const json rows = Database::instance().query(
        "SELECT id, name, description, slug, status, created_at FROM apps ORDER BY updated_at DESC");
    return toolResult({{"apps", rows}, {"count", rows.size()}});
}

std::string toolAppToken(ToolExecutor&, const json& args) {
    mainDatabase();  // a headless run opens it here
    const std::string appId = getStringArg(args, "app_id");
    if (appId.empty()) return R"({"error": "app_id required"})";
    // The app lookup and the token call both run inside orError, so their exceptions become error
    // replies.
    return orError([&] {
        const json app =
            Database::instance().queryOne("SELECT id, slug, name FROM apps WHERE id = ?1", {appId});
        // An unknown id is answered with an error before any token call is made.
        if (app.is_null()) return std::string(R"({"error": "app not found"})");
        const std::string slug = jsonString(app, "slug");
        // The token goes into the reply as plain text, together with a fetch example that uses it
        // as a Bearer header.
        const std::string token = AppTokens::ensureForAppId(appId);
        return toolResult(
            {{"app_id", appId},
             {"slug", slug},
             {"agent_token", token},
             {"usage_example", "fetch('/api/apps/" + slug +
                                   "/db/query', {method:'POST', headers:{'Authorization':'Bearer ' + "
                                   "TOKEN, 'Content-Type':'application/json'}, "
                                   "body:JSON.stringify({sql:'...'}) })"}});
    });
}

std::string toolAppDbExecute(ToolExecutor&, const json& args) {
    mainDatabase();  // a headless run opens it here
    const std::string appId = getStringArg(args, "app_id");
    const std::string sql = getStringArg(args, "sql");
    if (appId.empty()) return R"({"error": "app_id required"})";
    if (sql.empty()) return R"({"error": "sql required"})";
    const json app = Database::instance().queryOne(
        "SELECT slug, db_enabled, db_size_cap_mb FROM apps WHERE id = ?1", {appId});
    if (app.is_null()) return R"({"error": "app not found"})";
    // A row without db_enabled counts as enabled; only the value 0 refuses.
    if (jsonValue<std::int64_t>(app, "db_enabled", 1) == 0) return R"({"error": "db disabled for this app"})";
    const std::string slug = jsonString(app, "slug");
    // The app's database is opened by slug, so a row without one cannot be served.
    if (slug.empty()) return R"({"error": "app has no slug"})";
    std::vector<json> params;
    // params is used only when it is an array; any other value means no bind values.
    if (args.is_object() && args.contains("params") && args["params"].is_array())
        for (const json& p : args["params"]) params.push_back(p);
    return orError([&] {
        auto db = AppDatabase::forSlug(slug);
        std::int64_t cap = jsonValue<std::int64_t>(app, "db_size_cap_mb", 0);
        // A missing, zero or negative per-app cap falls back to the platform-wide setting.
        if (cap < 1) cap = platformSettings::appsDbSizeCapMb();
        // The page limit for the cap is applied before the statement runs.
        db->setPageLimitForCap(static_cast<int>(cap));
        // Only writes are checked against the quota: with a cap of 16, a write is refused before
        // it runs once the file is 16777216 bytes or larger, and reads always go through.
        if (db->isWrite(sql)) {
            const std::int64_t size = db->diskBytes();
            if (size >= cap * 1048576)
                return toolResult({{"error", "db_quota_exceeded"}, {"limit_mb", cap}, {"size_bytes", size}});
        }
        // app_id and slug are added to whatever execute returns.
        json result = db->execute(sql, params);
        result["app_id"] = appId;
        result["slug"] = slug;
        return toolResult(result);
    });
}

std::string toolAppDbSetCap(ToolExecutor&, const json& args) {
    mainDatabase();  // a headless run opens it here
    const std::string appId = getStringArg(args, "app_id");
    if (appId.empty()) return R"({"error": "app_id required"})";
    // mb must be a JSON integer, so 5.0, "5" or an absent value are refused.
    if (!args.is_object() || !args.contains("mb") || !args["mb"].is_number_integer())
        return R"({"error": "mb (integer) required"})";
    return orError([&] {
        // Unsigned values above 2^62 are clamped before the conversion to std::int64_t, so a huge
        // number stays positive instead of wrapping negative.
        const std::int64_t mb = args["mb"].is_number_unsigned()
                                    ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          args["mb"].get<std::uint64_t>(), std::uint64_t{1} << 62))
                                    : args["mb"].get<std::int64_t>();
        // Zero skips validation because it clears the override; any other value, negative ones
        // included, goes through validateAppsDbSizeCapMb, whose exceptions orError turns into an
        // error reply.
        if (mb != 0) platformSettings::validateAppsDbSizeCapMb(mb);
        // All three values are bound as text; updated_at gets the current time in milliseconds.
        const std::int64_t changed =
            Database::instance().execute("UPDATE apps SET db_size_cap_mb = ?1, updated_at = ?2 WHERE id = ?3",
                                         {std::to_string(mb), std::to_string(unixMillis()), appId});
        // No changed row means no app has this id.
        if (changed == 0) return std::string(R"({"error": "app not found"})");
        // The reply gives both the stored override and the cap in force: with mb 0, effective_mb
        // is the platform setting.
        const std::int64_t effective = mb >= 1 ? mb : platformSettings::appsDbSizeCapMb();
        return toolResult({{"app_id", appId}, {"db_size_cap_mb", mb}, {"effective_mb", effective}});
    });
}

// clang-format off
// Web apps.
std::vector<BuiltinTool> appTools() {
    using enum Mode;
    // Each entry gives the handler, the tool name, the mode it belongs to, its description, its
    // parameters and the required ones.
    return {
        {toolCreateApp, "create_app", Agent,
         "Create a new web application. The app is served at /apps/<slug>/ and can contain HTML, CSS, and "
         "JavaScript files.",
         {{"name", "string", "Application name"},
          {"description", "string", "What the app does"},
          {"html", "string", "Initial HTML content for index.html (optional, a template is used if empty)"}},
         {"name"}},

        {toolEditAppFile, "edit_app_file", Agent,
         "Create or update a file in a web application. IMPORTANT: You must call create_app FIRST and wait for "
         "its response to get the app ID before calling this tool. Do NOT pass the app name as the app_id.",
         {{"app_id", "string",
           "The app's ID string returned by create_app (NOT the app name or slug). You MUST call create_app "
           "first and use the 'id' field from its response."},
          {"filename", "string", "File path within the app (e.g. index.html, style.css, app.js)"},
          {"content", "string",
           "Complete file content. For HTML files, provide raw HTML (do NOT entity-encode angle brackets)."}},
         {"app_id", "filename", "content"}},

        {toolListApps, "list_apps", Question,
         "List all user-created web applications with their IDs, names, slugs, and status.",
         {},
         {}},

        {toolAppToken, "app_token", Plan,
         "Return the per-app agent_token used by /apps/<slug>/_sdk.js to call /api/apps/<slug>/db/* and "
         "/main/*. Mints one lazily on first call. Use this when the SDK default isn't enough and you need to "
         "craft manual fetch() calls from the app's HTML.",
         {{"app_id", "string", "The app's ID string returned by create_app."}},
         {"app_id"}},

        {toolAppDbExecute, "app_db_execute", Agent,
         "Run a SQL statement against an app's private SQLite database. Useful for seeding tables, running "
         "migrations, or importing demo data while building an app. Size-cap enforcement applies to writes.",
         {{"app_id", "string", "The app's ID string returned by create_app."},
          {"sql", "string",
           "SQL statement to execute against the app's own sandboxed SQLite file at "
           "~/.kelvox/app_data/<slug>.db. Any DDL/DML is allowed; ATTACH/DETACH is blocked."},
          {"params", "array", "Optional positional bind values for ?1, ?2, ...", anyItems()}},
         {"app_id", "sql"}},

        {toolAppDbSetCap, "app_db_set_cap", Agent,
         "Override the per-app SQLite size cap. Set mb=0 to clear the override and inherit the global platform "
         "setting.",
         {{"app_id", "string", "The app's ID string returned by create_app."},
          {"mb", "integer",
           "Per-app size cap in MB. 0 = inherit the global settings.apps.db_size_cap_mb value. Valid range "
           "16\u201316384 for non-zero values."}},
         {"app_id", "mb"}},
    };
}
// clang-format on

}  // namespace kelvox
