// The real binary serving: a sub-agent spawned over the REST API runs against
// the fake xAI server and its row ends succeeded; tasks an earlier process
// left running are failed as interrupted at start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "core/Database.h"
#include "core/Json.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::textTurn;
using test::toolTurn;

// Runs the built server as its own process against a fake chat-completions server and follows one
// sub-agent from spawn to stored row. Before launch the test writes a "running" row straight into
// the database and closes the connection; at start the server must mark that row failed with error
// "interrupted". A task spawned over REST is polled until it leaves pending and running, its
// write_file call is checked on disk, and a spawn one level too deep is refused with 409. After a
// clean stop the stored rows are read back.
class SubAgentServeTest : public test::KelvoxTest {};

TEST_F(SubAgentServeTest, SpawnedOverRestRunsToTheEndAndStaleTasksAreClosed) {
    // A task left "running" by an earlier server.
    Database::instance().init();
    Database::instance().execute(
        "INSERT INTO agent_tasks (id, goal, status, created_at) VALUES ('sa-stale', 'old', 'running', 1)");
    Database::instance().close();
    // A max depth of 1 lets the top-level spawn run but refuses the later request that declares
    // parent_depth 1.
    test::writeTextFile(dataDir() + "/settings.json", R"({"subagents_max_depth": 1, "model": "veda-3"})");

    test::FakeXaiServer fake;
    // The queued turns are used in order: a write_file tool call first, then a plain text turn
    // whose text becomes the result summary.
    fake.pushTurn(toolTurn("c1", "write_file", R"({"path":"out/r.txt","content":"done"})"));
    fake.pushTurn(textTurn({"all done"}));

    test::ServerOptions options;
    options.home = home;
    options.workspace = workspace;
    options.env["KELVOX_XAI_BASE_URL"] = fake.baseUrl();
    options.env["XAI_API_KEY"] = "test-key";
    test::ServerLauncher server(options);
    ASSERT_TRUE(server.ready()) << server.stderrText();
    auto owned = server.client();
    httplib::Client& client = *owned;
    // One 30-second budget shared by the polling loop below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

    auto res = client.Get("/api/subagents/sa-stale");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["status"], "failed");
    EXPECT_EQ(json::parse(res->body)["error"], "interrupted");

    res = client.Post("/api/subagents", R"({"goal":"write the report","allowed_paths":["out"]})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    const std::string id = json::parse(res->body)["task_id"];

    json doc;
    while (true) {
        res = client.Get("/api/subagents/" + id);
        ASSERT_TRUE(res);
        doc = json::parse(res->body);
        // Any other status ends the loop; otherwise the loop waits 20 ms and polls again until the
        // deadline fails the test with the last document printed.
        if (doc["status"] != "pending" && doc["status"] != "running") break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << doc;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(doc["status"], "succeeded") << doc;
    EXPECT_EQ(doc["result"]["summary"], "all done");
    EXPECT_EQ(test::readTextFile(workspace + "/out/r.txt"), "done");

    // A child of the child would be too deep.
    res = client.Post("/api/subagents", R"({"goal":"deeper","parent_depth":1})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(json::parse(res->body)["error"], "max_depth_exceeded");

    EXPECT_EQ(server.stop(std::chrono::seconds(20)), 0);

    // The rows as stored.
    Database::instance().init();
    const json row = Database::instance().queryOne("SELECT status, finished_at FROM agent_tasks WHERE id = ?1", {id});
    EXPECT_EQ(row["status"], "succeeded");
    EXPECT_GT(row["finished_at"].get<std::int64_t>(), 0);
    // The stale row plus the spawned one; the refused deeper spawn added no row.
    EXPECT_EQ(Database::instance().queryOne("SELECT COUNT(*) AS n FROM agent_tasks")["n"], 2);
    Database::instance().close();
}

}  // namespace
}  // namespace kelvox
