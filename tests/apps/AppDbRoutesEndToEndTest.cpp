// The app-facing routes, app files, tokens, the size cap, icons and export
// through the real server, checked with plain HTTP requests and with sqlite3
// on the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Json.h"
#include "support/FakeXaiImages.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

using test::Reply;
using test::reply;

// Each test runs a real server process over the fixture's home and workspace and talks to it over
// HTTP. Checks of its files are made with the sqlite3 command-line tool.
class AppDbRoutesEndToEndTest : public test::KelvoxTest {
protected:
    test::ServerOptions options() {
        test::ServerOptions o;
        o.home = home;
        o.workspace = workspace;
        return o;
    }
    // Fails with the server's stderr if it did not come up.
    void start() {
        srv = std::make_unique<test::ServerLauncher>(options());
        ASSERT_TRUE(srv->ready()) << srv->stderrText();
    }
    // A new app; its id, slug and token.
    struct App {
        std::string id, slug, token;
    };
    // The app is made through the route, and its token is read from the separate token route, not
    // from the create reply.
    App makeApp(const std::string& name) {
        Reply created = reply(srv->post("/api/apps", json{{"name", name}}));
        EXPECT_EQ(created.status, 200) << created.raw;
        App app{created.body["id"], created.body["slug"], ""};
        app.token = reply(srv->get("/api/apps/" + app.id + "/token")).body["agent_token"];
        return app;
    }
    // The token "-" means "use the app's own token"; an empty string sends an empty bearer for the
    // 401 case. Origin is sent as "null".
    Reply sql(const App& app, const std::string& route, const std::string& text,
              const json& params = json::array(), const std::string& token = "-") {
        const std::string bearer = token == "-" ? app.token : token;
        return reply(srv->post("/api/apps/" + app.slug + "/db/" + route,
                               json{{"sql", text}, {"params", params}}, bearer, {{"Origin", "null"}}));
    }
    // Runs the sqlite3 binary directly on a file, bypassing the server, and expects exit code 0.
    std::string sqlite(const std::string& file, const std::string& statement) {
        test::ProcessResult r = test::runProcess("/usr/bin/sqlite3", {file, statement});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
    // Gives -1 when stat fails.
    std::int64_t sizeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    std::unique_ptr<test::ServerLauncher> srv;
};

TEST_F(AppDbRoutesEndToEndTest, TokenSlugRefererAndSandboxGuardTheAppDatabase) {
    start();
    App alpha = makeApp("Alpha");
    App beta = makeApp("Beta");
    // The token from makeApp is 64 characters long.
    EXPECT_EQ(alpha.token.size(), 64u);
    const std::string base = "http://127.0.0.1:" + std::to_string(srv->port());

    // No token gives 401, another app's token gives 403, and a Referer from another app's page
    // gives 403.
    Reply none = sql(alpha, "query", "SELECT 1", json::array(), "");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.raw, R"j({"error":"agent_token required (Authorization: Bearer ...)"})j");
    Reply others = sql(alpha, "query", "SELECT 1", json::array(), beta.token);
    EXPECT_EQ(others.status, 403);
    EXPECT_EQ(others.body, json::parse(R"({"error":"token does not match app"})"));
    Reply referer = reply(srv->post("/api/apps/alpha/db/query", json{{"sql", "SELECT 1"}}, alpha.token,
                                    {{"Referer", base + "/apps/beta/index.html"}}));
    EXPECT_EQ(referer.status, 403);
    EXPECT_EQ(referer.body, json::parse(R"({"error":"cross-origin request denied"})"));
    // A Referer from the app's own page passes even with a query string. The slug "alpha" comes
    // from the name "Alpha".
    EXPECT_EQ(reply(srv->post("/api/apps/alpha/db/query", json{{"sql", "SELECT 1 AS one"}}, alpha.token,
                              {{"Referer", base + "/apps/alpha/index.html?x"}}))
                  .body,
              json::parse(R"({"count":1,"rows":[{"one":1}]})"));

    const std::string outside = root + "/stolen.db";
    // ATTACH and VACUUM INTO are refused on both routes with code sandbox_denied, and no file
    // appears outside.
    for (const std::string& text :
         {"ATTACH DATABASE '" + outside + "' AS x", "VACUUM INTO '" + outside + "'"}) {
        for (const char* route : {"execute", "query"}) {
            Reply denied = sql(alpha, route, text);
            EXPECT_EQ(denied.status, 403) << route << " " << text << " " << denied.raw;
            EXPECT_EQ(denied.body["code"], "sandbox_denied");
        }
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(sql(alpha, "execute", "PRAGMA journal_mode=DELETE").body["code"], "sandbox_denied");

    // Statements, parameters, schema and the main-database views.
    EXPECT_EQ(sql(alpha, "execute", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)").status,
              200);
    // Parameter ?1 is bound from the params array; the reply carries changes and
    // last_insert_rowid, like AppDatabase::execute.
    EXPECT_EQ(sql(alpha, "execute", "INSERT INTO notes (body) VALUES (?1)", {"hello"}).body,
              json::parse(R"({"changes":1,"last_insert_rowid":1})"));
    EXPECT_EQ(sql(alpha, "query", "SELECT body FROM notes WHERE id = ?1", {1}).body,
              json::parse(R"({"count":1,"rows":[{"body":"hello"}]})"));
    // Empty SQL is refused with "sql required"; a body that is an array rather than an object
    // gives 400.
    EXPECT_EQ(sql(alpha, "query", "").body, json::parse(R"({"error":"sql required"})"));
    EXPECT_EQ(reply(srv->post("/api/apps/alpha/db/query", json::array(), alpha.token)).status, 400);
    // The schema route adds size_cap_mb, 256 when no cap is set, and the file's current size.
    Reply schema = reply(srv->get("/api/apps/alpha/db/schema", alpha.token));
    EXPECT_EQ(schema.body["tables"][0]["name"], "notes");
    EXPECT_EQ(schema.body["size_cap_mb"], 256);
    EXPECT_GT(schema.body["size_bytes"].get<int>(), 0);
    // Although "beta" is passed as a parameter, my_app answers only the caller's own row, and
    // without its token.
    Reply mine = reply(
        srv->post("/api/apps/alpha/main/query", json{{"view", "my_app"}, {"params", {"beta"}}}, alpha.token));
    EXPECT_EQ(mine.body["count"], 1);
    EXPECT_EQ(mine.body["rows"][0]["slug"], "alpha");
    EXPECT_FALSE(mine.body["rows"][0].contains("agent_token"));
    // An unknown view lists the three views that exist.
    EXPECT_EQ(
        reply(srv->post("/api/apps/alpha/main/query", json{{"view", "nope"}}, alpha.token)).body,
        json::parse(R"({"available":["my_app","apps_directory","articles_public"],"error":"unknown view"})"));

    // The database switched off: its routes refuse, the views still answer.
    sqlite(dataDir() + "/kelvox.db", "UPDATE apps SET db_enabled = 0 WHERE slug = 'alpha'");
    // With db_enabled set to 0 directly in the file, query, execute, schema and export all refuse,
    // while apps_directory still answers for both apps.
    for (const char* route : {"query", "execute"})
        EXPECT_EQ(sql(alpha, route, "SELECT 1").body, json::parse(R"({"error":"db disabled for this app"})"));
    EXPECT_EQ(reply(srv->get("/api/apps/alpha/db/schema", alpha.token)).status, 403);
    EXPECT_EQ(reply(srv->get("/api/apps/alpha/db/export", alpha.token)).status, 403);
    EXPECT_EQ(reply(srv->post("/api/apps/alpha/main/query", json{{"view", "apps_directory"}}, alpha.token))
                  .body["count"],
              2);

    // Usage: reads with the reply's length, writes with the SQL's, views with 0.
    const std::string usage =
        sqlite(dataDir() + "/kelvox.db", "SELECT kind || ':' || count(*) FROM app_usage WHERE app_id = '" +
                                             alpha.id + "' GROUP BY kind ORDER BY kind");
    // The counts match only the calls that succeeded. db_read has the two answered queries,
    // db_write has the CREATE TABLE and the INSERT, and main_read has my_app and apps_directory.
    // Refused, empty, unknown-view and disabled calls add nothing.
    EXPECT_EQ(usage, "db_read:2\ndb_write:2\nmain_read:2\n");
}

// The cap route checks the value before the app, then stores it; an app that hits the cap gets 507
// with a fixed quota body, and the cap holds across a restart.
TEST_F(AppDbRoutesEndToEndTest, SizeCapEndsInQuotaAndHoldsAfterARestart) {
    start();
    App app = makeApp("Capped");
    const std::string capRoute = "/api/apps/" + app.id + "/db-cap";
    const json rangeError = json::parse(R"({"error":"apps_db_size_cap_mb must be between 16 and 16384"})");
    const json typeError = json::parse(R"({"error":"mb (integer) required"})");
    // 15 and 16385 lie just outside 16..16384, and -1 and a value past 32 bits are also out of
    // range. A float, a string, a missing field or an array body get the type error instead.
    const std::vector<std::pair<json, json>> invalid = {
        {{{"mb", 15}}, rangeError},          {{{"mb", 16385}}, rangeError}, {{{"mb", -1}}, rangeError},
        {{{"mb", 99999999999}}, rangeError}, {{{"mb", 64.0}}, typeError},   {{{"mb", "64"}}, typeError},
        {json::object(), typeError},         {json::array(), typeError},
    };
    for (const auto& [body, error] : invalid) {
        Reply r = reply(srv->put(capRoute, body));
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, error) << body;
    }
    EXPECT_EQ(reply(srv->put("/api/apps/nope/db-cap", json{{"mb", 16}})).status, 404);
    EXPECT_EQ(reply(srv->put(capRoute, json{{"mb", 16}})).body,
              (json{{"db_size_cap_mb", 16}, {"id", app.id}}));

    const json quota = json::parse(R"({"code":"quota_exceeded","error":"db_quota_exceeded","limit_mb":16})");
    ASSERT_EQ(sql(app, "execute", "CREATE TABLE b (x BLOB)").status, 200);
    Reply last;
    int inserted = 0;
    // Adds 1 MiB rows until the first non-200 reply, at most 40 times.
    for (; inserted < 40; ++inserted) {
        last = sql(app, "execute", "INSERT INTO b VALUES (zeroblob(1048576))");
        if (last.status != 200) break;
    }
    EXPECT_EQ(last.status, 507) << last.raw;
    EXPECT_EQ(last.body, quota);
    // At least 10 rows got in, so the cap was not hit early.
    EXPECT_GE(inserted, 10);
    // A write through the query route gets the same 507 quota reply.
    Reply viaQuery = sql(app, "query", "WITH x AS (SELECT 1) INSERT INTO b SELECT zeroblob(1048576) FROM x");
    EXPECT_EQ(viaQuery.status, 507);
    EXPECT_EQ(viaQuery.body, quota);
    // The file name comes from the slug "capped".
    const std::string file = dataDir() + "/app_data/capped.db";
    EXPECT_LE(sizeOf(file), 16 * 1048576);

    // A new process: its first write already meets the cap.
    srv.reset();
    start();
    EXPECT_EQ(sql(app, "execute", "INSERT INTO b VALUES (zeroblob(1048576))").body, quota);
    EXPECT_LE(sizeOf(file), 16 * 1048576);
    // A higher cap lets the next write through.
    EXPECT_EQ(reply(srv->put(capRoute, json{{"mb", 32}})).status, 200);
    EXPECT_EQ(sql(app, "execute", "INSERT INTO b VALUES (zeroblob(1048576))").status, 200);
    EXPECT_EQ(reply(srv->get("/api/apps/capped/db/schema", app.token)).body["size_cap_mb"], 32);
}

TEST_F(AppDbRoutesEndToEndTest, ExportHoldsFreshRowsAndFilesAreStoredAsSent) {
    start();
    App app = makeApp("Data");
    ASSERT_EQ(sql(app, "execute", "CREATE TABLE t (v TEXT)").status, 200);
    ASSERT_EQ(sql(app, "execute", "INSERT INTO t VALUES (?1)", {"fresh row"}).status, 200);
    // The export is the whole database file, with the row committed just before it.
    Reply exported = reply(srv->get("/api/apps/data/db/export", app.token));
    ASSERT_EQ(exported.status, 200);
    // Gives an empty string for a missing header.
    auto header = [&](const char* name) {
        auto it = exported.headers.find(name);
        return it == exported.headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("Content-Type"), "application/x-sqlite3");
    EXPECT_EQ(header("Content-Disposition"), "attachment; filename=\"data.db\"");
    // The reply bytes are written out and opened with sqlite3 to prove they form a valid database.
    const std::string copy = root + "/download.db";
    test::writeTextFile(copy, exported.raw);
    EXPECT_EQ(sqlite(copy, "SELECT v FROM t"), "fresh row\n");
    // The export is logged as a db_read whose byte count equals the size of the file sent.
    EXPECT_EQ(sqlite(dataDir() + "/kelvox.db",
                     "SELECT bytes FROM app_usage WHERE kind = 'db_read' AND app_id = '" + app.id + "'"),
              std::to_string(exported.raw.size()) + "\n");

    // Files: stored exactly as sent, listed in byte order, served with their type.
    const std::string files = "/api/apps/" + app.id + "/files/";
    // Entity-escaped text is stored and returned as sent, not unescaped.
    const std::string escaped = "&lt;p&gt;kept &amp; literal&lt;/p&gt;";
    EXPECT_EQ(reply(srv->put(files + "notes.txt", json{{"content", escaped}})).body,
              json::parse(R"({"saved":true})"));
    EXPECT_EQ(srv->put(files + "css/site.css", json{{"content", "body{}"}})->status, 200);
    EXPECT_EQ(srv->put(files + "Zed.js", json{{"content", "1"}, {"mime_type", "text/plain; charset=utf-8"}})
                  ->status,
              200);
    // A MIME type must have a non-empty type and subtype, no spaces and no line breaks; each bad
    // one gives 400.
    for (const char* bad : {"", "text", "text/", "/html", "text/html\r\nX-Evil: 1", "te xt/html"}) {
        Reply r = reply(srv->put(files + "bad.txt", json{{"content", "x"}, {"mime_type", bad}}));
        EXPECT_EQ(r.status, 400) << bad;
    }
    EXPECT_EQ(reply(srv->put("/api/apps/nope/files/a.txt", json{{"content", "x"}})).status, 404);
    // With no mime_type given, notes.txt is stored as text/plain.
    Reply read = reply(srv->get(files + "notes.txt"));
    EXPECT_EQ(read.body,
              (json{{"content", escaped}, {"filename", "notes.txt"}, {"mime_type", "text/plain"}}));
    Reply listed = reply(srv->get("/api/apps/" + app.id + "/files"));
    std::vector<std::string> names;
    for (const json& f : listed.body["files"]) names.push_back(f["filename"]);
    // Byte order puts uppercase "Zed.js" first; index.html exists from app creation.
    EXPECT_EQ(names, (std::vector<std::string>{"Zed.js", "css/site.css", "index.html", "notes.txt"}));
    // Index 1 is css/site.css; overwriting it keeps the same id.
    const std::string firstId = listed.body["files"][1]["id"];
    EXPECT_EQ(srv->put(files + "css/site.css", json{{"content", "body{color:red}"}})->status, 200);
    EXPECT_EQ(reply(srv->get("/api/apps/" + app.id + "/files")).body["files"][1]["id"], firstId);
    // App files are served under /apps/<slug>/ with the stored type.
    auto served = srv->get("/apps/data/css/site.css");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "body{color:red}");
    EXPECT_EQ(served->get_header_value("Content-Type"), "text/css");
    // After delete the file is gone both from the API and from the served path.
    EXPECT_EQ(reply(srv->del(files + "notes.txt")).body, json::parse(R"({"deleted":true})"));
    EXPECT_EQ(reply(srv->get(files + "notes.txt")).body, json::parse(R"({"error":"file not found"})"));
    EXPECT_EQ(srv->get("/apps/data/notes.txt")->status, 404);
}

// The fake stands in for the image API; the key set here must reach it as the bearer.
TEST_F(AppDbRoutesEndToEndTest, TokenRotationAndIconGeneration) {
    test::FakeXaiServer fake;
    fake.exportBaseUrl();
    auto o = options();
    o.env["XAI_API_KEY"] = "xai-icon-key";
    srv = std::make_unique<test::ServerLauncher>(o);
    ASSERT_TRUE(srv->ready()) << srv->stderrText();
    App app = makeApp("Icons");

    // Until rotation, the token route returns the token makeApp read.
    EXPECT_EQ(reply(srv->get("/api/apps/" + app.id + "/token")).body["agent_token"], app.token);
    Reply rotated = reply(srv->post("/api/apps/" + app.id + "/token/rotate", json::object()));
    const std::string fresh = rotated.body["agent_token"];
    EXPECT_EQ(fresh.size(), 64u);
    // After rotation the old token gets 401 and the new one works.
    EXPECT_EQ(sql(app, "query", "SELECT 1", json::array()).status, 401) << "the old token";
    EXPECT_EQ(sql(app, "query", "SELECT 1", json::array(), fresh).status, 200);
    auto script = srv->get("/apps/icons/_sdk.js");
    ASSERT_TRUE(script);
    // The app's SDK script embeds the current token and must not be cached, so a rotation reaches
    // pages on the next load.
    EXPECT_NE(script->body.find("var TOKEN = '" + fresh + "';"), std::string::npos);
    EXPECT_EQ(script->get_header_value("Cache-Control"), "no-store");
    for (const char* route : {"/token", "/token/rotate", "/db-cap", "/export", "/generate-icon"}) {
        const std::string path = std::string("/api/apps/nope") + route;
        Reply r = std::string(route) == "/token"    ? reply(srv->get(path))
                  : std::string(route) == "/db-cap" ? reply(srv->put(path, json{{"mb", 16}}))
                                                    : reply(srv->post(path, json{{"prompt", "p"}}));
        EXPECT_EQ(r.status, 404) << route;
        EXPECT_EQ(r.body, json::parse(R"({"error":"app not found"})")) << route;
    }
    for (const auto& r : fake.requests())
        EXPECT_NE(r.path, "/v1/images/generations") << "a paid call for no app";

    const std::string iconRoute = "/api/apps/" + app.id + "/generate-icon";
    const std::string iconFile = workspace + "/uploads/kelvox-media/icon_" + app.id + ".png";
    const std::string base = fake.baseUrl();
    struct Failure {
        test::FakeReply answer;
        std::string error;
    };
    // Each failure is queued and answered with 502 and its own message, and no icon file is left
    // behind. Error bodies, failing downloads, an empty answer and a non-HTTP URL are all covered.
    const std::vector<Failure> failures = {
        {test::imageApiFailure(400, json{{"error", "bad prompt"}}), "Image API error (400): bad prompt"},
        {test::imageApiFailure(503, "upstream down"), "Image API error (503): upstream down"},
        {test::emptyImageAnswer(), "no image returned"},
        {test::imageAnswer(base + "/images/missing.png"), "failed to download image"},
        {test::imageAnswer(base + "/images/to-ftp.png"), "failed to download image"},
        {test::imageAnswer(base + "/images/huge.png"), "failed to download image"},
        {test::imageAnswer(base + "/images/cut.png"), "failed to download image"},
        {test::imageAnswer("file:///etc/passwd"), "failed to download image"},
    };
    for (const Failure& f : failures) {
        fake.push(f.answer);
        Reply r = reply(srv->post(iconRoute, json{{"prompt", "a red fox"}}));
        EXPECT_EQ(r.status, 502) << f.error;
        EXPECT_EQ(r.body, (json{{"error", f.error}}));
        EXPECT_FALSE(fs::exists(iconFile)) << f.error;
    }
    // After all the failures the app still has no icon.
    EXPECT_EQ(reply(srv->get("/api/apps/" + app.id)).body["icon_url"], "");
    // An empty prompt is refused with 400 before any call is made.
    EXPECT_EQ(reply(srv->post(iconRoute, json{{"prompt", ""}})).status, 400);

    // The image URL redirects, and the download still succeeds.
    fake.push(test::imageAnswer(base + "/images/redirect.png"));
    Reply made =
        reply(srv->post(iconRoute, json{{"prompt", "a red fox"}, {"resolution", "4k"}, {"model", ""}}));
    ASSERT_EQ(made.status, 200) << made.raw;
    EXPECT_EQ(made.body,
              (json{{"generated", true}, {"icon_url", "/uploads/kelvox-media/icon_" + app.id + ".png"}}));
    EXPECT_EQ(test::readTextFile(iconFile), test::fakePngBytes());
    EXPECT_EQ(reply(srv->get("/api/apps/" + app.id)).body["icon_url"], made.body["icon_url"]);
    const auto requests = fake.requests();
    // The generation call is the third-last request the fake recorded; two requests follow it.
    const test::RecordedRequest& call = requests[requests.size() - 3];
    EXPECT_EQ(call.path, "/v1/images/generations");
    EXPECT_EQ(call.header("Authorization"), "Bearer xai-icon-key");
    // Although "4k" and an empty model were sent, the call carries resolution "1k" and a model
    // name the route picked itself.
    EXPECT_EQ(call.body, R"({"aspect_ratio":"1:1","model":"veda-imagine-image","n":1,"prompt":"a red fox",)"
                         R"("resolution":"1k","response_format":"url"})");
    srv.reset();  // its pooled connections to the fake close with it
}

// Export copies the stored files into workspace/apps/<slug>. It must skip names that would escape
// that folder, directly or through a symlink inside it, and refuse outright when the folder itself
// leads out.
TEST_F(AppDbRoutesEndToEndTest, ExportWritesFilesIntoTheWorkspaceAndNeverLeavesIt) {
    start();
    App app = makeApp("Demo");
    const std::string files = "/api/apps/" + app.id + "/files/";
    // CRLF line ends and non-ASCII bytes must survive the export byte for byte.
    const std::string crlf = "line one\r\nline two\r\n\xE2\x82\xAC";
    ASSERT_EQ(srv->put(files + "css/site.css", json{{"content", crlf}})->status, 200);
    ASSERT_EQ(srv->put(files + "empty.txt", json{{"content", ""}})->status, 200);
    // Percent-escaped so that no client tidies the dots away.
    for (const char* name : {"%2E%2E/notes.txt", "%2Fetc/hosts", "a/%2E%2E/%2E%2E/x", "link/evil.txt"})
        ASSERT_EQ(srv->put(files + name, json{{"content", "nope"}})->status, 200) << name;
    const std::string outside = root + "/outside";
    fs::create_directories(outside);
    // A link inside the export folder points outside the workspace; link/evil.txt would land
    // there.
    fs::create_directories(workspace + "/apps/demo");
    fs::create_directory_symlink(outside, workspace + "/apps/demo/link");

    Reply first = reply(srv->post("/api/apps/" + app.id + "/export", json::object()));
    ASSERT_EQ(first.status, 200) << first.raw;
    EXPECT_EQ(first.body["exported"], true);
    // 7 = index.html, css/site.css and empty.txt, which are written, plus the four escaping names,
    // which are skipped and reported in decoded form.
    EXPECT_EQ(first.body["files"], 7);
    EXPECT_EQ(first.body["path"], "apps/demo");
    EXPECT_EQ(first.body["written"], json::parse(R"(["css/site.css","empty.txt","index.html"])"));
    std::vector<std::string> skipped;
    for (const json& s : first.body["skipped"]) skipped.push_back(s["name"]);
    EXPECT_EQ(skipped,
              (std::vector<std::string>{"../notes.txt", "/etc/hosts", "a/../../x", "link/evil.txt"}));
    EXPECT_EQ(test::readTextFile(workspace + "/apps/demo/css/site.css"), crlf);
    EXPECT_EQ(test::readTextFile(workspace + "/apps/demo/empty.txt"), "");
    // Nothing reached the outside folder, the parent of the export folder, or the root.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(workspace + "/apps/notes.txt"));
    EXPECT_FALSE(fs::exists(root + "/x"));

    // A second export overwrites the earlier copy.
    ASSERT_EQ(srv->put(files + "css/site.css", json{{"content", "changed"}})->status, 200);
    ASSERT_EQ(reply(srv->post("/api/apps/" + app.id + "/export", json::object())).status, 200);
    EXPECT_EQ(test::readTextFile(workspace + "/apps/demo/css/site.css"), "changed");

    // The export folder itself leading out of the workspace is refused.
    fs::remove_all(workspace + "/apps");
    fs::create_directory_symlink(outside, workspace + "/apps");
    Reply escaped = reply(srv->post("/api/apps/" + app.id + "/export", json::object()));
    EXPECT_EQ(escaped.status, 400);
    EXPECT_EQ(escaped.body, json::parse(R"({"error":"invalid path"})"));
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace kelvox
