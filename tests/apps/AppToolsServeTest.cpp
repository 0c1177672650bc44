// The agent's app tools in chats with the real server and in a headless run,
// the model being the fake xAI server: what each tool answers is what the
// routes, or the files, then show.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <string>

#include "apps/AppDatabase.h"
#include "apps/AppStore.h"
#include "core/Database.h"
#include "core/Json.h"
#include "server/ChatTestUtil.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// Tools are driven through real chats: the fake model asks for a tool call, and the test reads
// what the server streamed back.
class AppToolsServeTest : public test::KelvoxTest {
protected:
    // One chat in which the model calls `tool` with `args`; the tool's result.
    json callTool(test::FakeXaiServer& fake, httplib::Client& client, const std::string& tool,
                  const json& args) {
        // Two turns are queued: the tool call, then a plain "done" reply that ends the chat.
        fake.pushTurn(test::toolTurn("call_" + tool, tool, args.dump()));
        fake.pushTurn(test::textTurn({"done"}));
        test::ChatStreamReply chat = test::postChat(client, json{{"message", "go"}, {"mode", "agent"}});
        // The first tool_done event of the stream holds the tool's result as a JSON string.
        const json done = chat.first("tool_done");
        EXPECT_FALSE(done.is_null()) << chat.raw;
        if (done.is_null()) return nullptr;
        // Parsing is lenient, so a result that is not JSON comes back as a discarded value instead
        // of throwing.
        return json::parse(done["result"].get<std::string>(), nullptr, false);
    }
};

// Each tool's answer is checked against what the routes, the served pages or the files show next.
TEST_F(AppToolsServeTest, ToolsAndRoutesShowTheSameApps) {
    test::FakeXaiServer fake;
    fake.exportBaseUrl();
    test::ServerOptions options;
    options.home = home;
    options.workspace = workspace;
    options.env["XAI_API_KEY"] = "xai-e2e-key";
    test::ServerLauncher srv(options);
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    auto client = srv.client();

    const json created =
        callTool(fake, *client, "create_app", {{"name", "Todo Board"}, {"description", "tasks"}});
    ASSERT_EQ(created["status"], "ok") << created;
    const std::string id = created["id"];
    EXPECT_EQ(created["slug"], "todo-board");
    EXPECT_EQ(created["url"], "/apps/todo-board/");

    // Unlike the files route, the tool unescapes the content, so the page is served as real HTML.
    const json edited =
        callTool(fake, *client, "edit_app_file",
                 {{"app_id", id}, {"filename", "index.html"}, {"content", "&lt;p&gt;Tasks&lt;/p&gt;"}});
    EXPECT_EQ(edited["status"], "ok") << edited;
    auto page = srv.get("/apps/todo-board/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<p>Tasks</p>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
    // When app_id is a name rather than an id, the tool answers with the list of apps and their
    // ids.
    const json byName = callTool(fake, *client, "edit_app_file",
                                 {{"app_id", "Todo Board"}, {"filename", "a.js"}, {"content", "x"}});
    EXPECT_EQ(byName["available_apps"][0]["id"], id) << byName;

    // The tool's answer names the app's slug; parameters bind as on the route, and ATTACH is
    // refused by the same authorizer.
    const json table = callTool(
        fake, *client, "app_db_execute",
        {{"app_id", id}, {"sql", "CREATE TABLE tasks (id INTEGER PRIMARY KEY, title TEXT NOT NULL)"}});
    EXPECT_EQ(table["slug"], "todo-board") << table;
    const json inserted = callTool(
        fake, *client, "app_db_execute",
        {{"app_id", id}, {"sql", "INSERT INTO tasks (title) VALUES (?1)"}, {"params", {"write tests"}}});
    EXPECT_EQ(inserted["changes"], 1) << inserted;
    const json attach =
        callTool(fake, *client, "app_db_execute", {{"app_id", id}, {"sql", "ATTACH DATABASE 'x.db' AS x"}});
    EXPECT_NE(attach.value("error", "").find("not authorized"), std::string::npos) << attach;

    // Through the tool, 0 is accepted and stored, and the cap in effect is the 256 MB default. 8
    // gets the route's range error.
    const json cap = callTool(fake, *client, "app_db_set_cap", {{"app_id", id}, {"mb", 0}});
    EXPECT_EQ(cap["db_size_cap_mb"], 0);
    EXPECT_EQ(cap["effective_mb"], 256);
    EXPECT_EQ(callTool(fake, *client, "app_db_set_cap", {{"app_id", id}, {"mb", 8}}),
              json::parse(R"({"error":"apps_db_size_cap_mb must be between 16 and 16384"})"));

    // The token tool and the app record agree, and the record shows the app as made by the agent.
    const json token = callTool(fake, *client, "app_token", {{"app_id", id}});
    auto record = srv.get("/api/apps/" + id);
    ASSERT_TRUE(record);
    const json row = json::parse(record->body);
    EXPECT_EQ(token["agent_token"], row["agent_token"]);
    EXPECT_EQ(row["created_by"], "agent");
    EXPECT_EQ(row["name"], "Todo Board");
    EXPECT_EQ(row["files"][0]["filename"], "index.html");
    EXPECT_TRUE(std::filesystem::exists(dataDir() + "/app_data/todo-board.db"));

    const json listed = callTool(fake, *client, "list_apps", json::object());
    EXPECT_EQ(listed["count"], 1);
    EXPECT_EQ(listed["apps"][0]["id"], id);
    auto routeList = srv.get("/api/apps");
    ASSERT_TRUE(routeList);
    EXPECT_EQ(json::parse(routeList->body)["apps"][0]["slug"], listed["apps"][0]["slug"]);

    // After delete through the route, the tools no longer find the app and its database file is
    // gone.
    auto deleted = srv.del("/api/apps/" + id);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200);
    EXPECT_EQ(callTool(fake, *client, "list_apps", json::object()), json::parse(R"({"apps":[],"count":0})"));
    EXPECT_EQ(callTool(fake, *client, "app_db_execute", {{"app_id", id}, {"sql", "SELECT 1"}}),
              json::parse(R"({"error":"app not found"})"));
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/app_data/todo-board.db"));
}

// A headless run has no server: the first app tool opens the main database,
// and the tools work on the same records the server shows later.
TEST_F(AppToolsServeTest, ToolsWorkInAHeadlessRun) {
    // An app made beforehand, so the scripted model knows its id.
    Database::instance().init();
    // The main database is closed again after this, so the separate kelvox process opens it on its
    // own.
    const apps::CreatedApp known = apps::createApp({"Known", "", "", "", "test"});
    AppDatabase::closeAll();
    Database::instance().close();

    test::FakeXaiServer model;
    // Four tool calls are scripted, then a closing text; their results are kept by call id.
    model.pushTurn(test::toolTurn("c1", "create_app", R"({"name":"Headless App"})"));
    model.pushTurn(test::toolTurn(
        "c2", "edit_app_file", json{{"app_id", known.id}, {"filename", "index.html"}, {"content", "<p>hi</p>"}}.dump()));
    model.pushTurn(test::toolTurn(
        "c3", "app_db_execute", json{{"app_id", known.id}, {"sql", "CREATE TABLE notes (body TEXT)"}}.dump()));
    model.pushTurn(test::toolTurn("c4", "list_apps", "{}"));
    model.pushTurn(test::textTurn({"done"}));
    test::ProcessOptions o;
    o.env["KELVOX_XAI_BASE_URL"] = model.baseUrl();
    o.env["XAI_API_KEY"] = "test-key";
    o.cwd = workspace;
    // The run works in the workspace and reaches the fake through KELVOX_XAI_BASE_URL.
    const test::ProcessResult run = test::runKelvox({"-t", "apps", "--mode", "agent"}, o);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::map<std::string, json> results = model.toolResults();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results["c1"]["slug"], "headless-app") << results["c1"];
    EXPECT_EQ(results["c2"]["status"], "ok") << results["c2"];
    EXPECT_FALSE(results["c3"].contains("error")) << results["c3"];
    // Two apps: the known one and the one this run created.
    EXPECT_EQ(results["c4"]["count"], 2) << results["c4"];

    // The server shows what the headless run made.
    test::ServerOptions options;
    options.home = home;
    options.workspace = workspace;
    test::ServerLauncher srv(options);
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    auto page = srv.get("/apps/" + known.slug + "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<p>hi</p>");
    auto listed = srv.get("/api/apps");
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->body.find("headless-app"), std::string::npos) << listed->body;
    // The table check reads the app file directly through forSlug, not through the server.
    auto table = AppDatabase::forSlug(known.slug)->query("SELECT name FROM sqlite_master WHERE type = 'table'", {});
    EXPECT_EQ(table, json::parse(R"([{"name":"notes"}])"));
}

}  // namespace
}  // namespace kelvox
