// The sub-agent REST routes on an in-process server: spawn refusals and their
// statuses, the task document, list filters and limits, cancel, and the
// lease view.
#include <gtest/gtest.h>

#include <chrono>

#include "core/Database.h"
#include "core/Json.h"
#include "server/RequestPipeline.h"
#include "server/Routes.h"
#include "session/LeaseManager.h"
#include "session/SubAgentManager.h"
#include "support/RouteTestServer.h"
#include "support/SubAgentFixture.h"

namespace kelvox {
namespace {

using test::textTurn;

// Each test gets an in-process server with only the sub-agent routes, on top of the fixture's
// database and fake model.
class SubAgentRoutesTest : public test::SubAgentFixture {
protected:
    void SetUp() override {
        SubAgentFixture::SetUp();
        // The server is built from a snapshot of the fixture's settings, which is why setMaxDepth
        // can change the limit per case.
        srv = std::make_unique<test::RouteTestServer>(settings->snapshot());
        installErrorHandlers(srv->server());
        registerSubAgentRoutes(srv->server(), srv->context());
        srv->start();
        // The server's own record is the one handed to the manager.
        SubAgentManager::instance().setServeConfig(&srv->config);
    }
    // Sub-agents are stopped, waiting up to 30 s, before the server is destroyed, because the
    // manager holds a pointer to the server's config.
    void TearDown() override {
        SubAgentManager::instance().shutdown(std::chrono::seconds(30));
        srv.reset();
        SubAgentFixture::TearDown();
    }

    struct Reply {
        // 0 when no response arrived at all.
        int status = 0;
        json body;
    };
    Reply post(const std::string& path, const std::string& body) {
        auto res = srv->client()->Post(path, body, "application/json");
        if (!res) return {};
        return {res->status, parseJsonOrDiscarded(res->body)};
    }
    Reply get(const std::string& path) {
        auto res = srv->client()->Get(path);
        if (!res) return {};
        return {res->status, parseJsonOrDiscarded(res->body)};
    }

    std::unique_ptr<test::RouteTestServer> srv;
};

TEST_F(SubAgentRoutesTest, SpawnRefusalsMapToStatusesAndStoreNothing) {
    struct Case {
        int maxDepth;
        std::string body;
        int status;
        json expected;  // the reply, or just its "error"
    };
    // Depth is parent_depth + 1 checked against max_depth; with a limit of 0 the body "{}" still
    // gets invalid_goal, so the goal is checked before the disabled check; 2.9 counts as exceeding
    // rather than invalid, while 17, -1 and 1e300 are out of range.
    const Case cases[] = {
        {0, R"({"goal":"x"})", 409,
         json{{"attempted_depth", 1},
              {"error", "subagents_disabled"},
              {"max_depth", 0},
              {"message", "sub-agents are disabled (subagents_max_depth=0 in platform settings)"}}},
        {0, "{}", 400, "invalid_goal"},
        {2, "{not json", 400, json{{"error", "invalid_json"}}},
        {2, R"({"goal":"x","parent_depth":2})", 409,
         json{{"attempted_depth", 3},
              {"error", "max_depth_exceeded"},
              {"max_depth", 2},
              {"message", "spawning at depth 3 would exceed subagents_max_depth=2"}}},
        {2, R"({"goal":"x","parent_depth":2.9})", 409, "max_depth_exceeded"},
        {2, R"({"goal":"x","parent_depth":17})", 400, "invalid_parent_depth"},
        {2, R"({"goal":"x","parent_depth":-1})", 400, "invalid_parent_depth"},
        {2, R"({"goal":"x","parent_depth":1e300})", 400, "invalid_parent_depth"},
        {2, R"({"goal":"x","parent_depth":"2"})", 400, json{{"error", "parent_depth must be a number"}}},
        {2, R"({"goal":7})", 400, json{{"error", "goal must be a string"}}},
        {2, "[1]", 400, json{{"error", "request body must be a JSON object"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        setMaxDepth(c.maxDepth);
        const Reply r = post("/api/subagents", c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.expected.is_string()) {
            EXPECT_EQ(r.body["error"], c.expected);
        } else {
            EXPECT_EQ(r.body, c.expected);
        }
    }
    // No refused request stored a task row.
    EXPECT_EQ(countRows("agent_tasks"), 0);
}

TEST_F(SubAgentRoutesTest, SpawnedTaskIsReadListedAndCancelled) {
    test::FakeTurn slow = textTurn({"late"});
    // The 20 s pause keeps the task running long enough to be read and cancelled.
    slow.pauseMs = 20000;
    fake->pushTurn(slow);
    // A boolean parent_depth is accepted (the reply shows depth 2); non-string paths are dropped
    // and a string allowed_tools ends up as an empty list.
    const Reply spawned = post("/api/subagents", json{{"goal", "slow goal"},
                                                      {"parent_depth", true},
                                                      {"session_id", "s1"},
                                                      {"allowed_paths", {"src", 3, nullptr}},
                                                      {"allowed_tools", "read_file"}}
                                                     .dump());
    ASSERT_EQ(spawned.status, 201) << spawned.body;
    const std::string id = spawned.body["task_id"];
    EXPECT_EQ(spawned.body, (json{{"depth", 2}, {"max_depth", 2}, {"status", "pending"}, {"task_id", id}}));

    // Waiting for the first model request ensures the task has reached running.
    ASSERT_TRUE(fake->waitForRequests(1));
    Reply doc = get("/api/subagents/" + id);
    ASSERT_EQ(doc.status, 200);
    EXPECT_EQ(doc.body["status"], "running");
    EXPECT_EQ(doc.body["allowed_paths"], json::array({"src"}));
    EXPECT_EQ(doc.body["allowed_tools"], json::array());
    EXPECT_EQ(doc.body["result"], nullptr);
    EXPECT_EQ(doc.body["finished_at"], 0);
    // The task document has 16 fields.
    EXPECT_EQ(doc.body.size(), 16u);

    EXPECT_EQ(get("/api/subagents?status=running").body["count"], 1);
    EXPECT_EQ(get("/api/subagents?status=failed").body["count"], 0);

    const Reply cancelled = post("/api/subagents/" + id + "/cancel", "");
    EXPECT_EQ(cancelled.body, (json{{"signalled", true}, {"task_id", id}}));
    // The cancelled outcome is confirmed through the manager, not just the reply.
    EXPECT_EQ(SubAgentManager::instance().waitFor(id, 0).status, "cancelled");
    doc = get("/api/subagents/" + id);
    EXPECT_EQ(doc.body["status"], "cancelled");
    EXPECT_EQ(doc.body["cancel_requested"], true);
    EXPECT_EQ(doc.body["result"]["cancelled"], true);

    // A second cancel, or cancelling an unknown id, reports signalled false instead of an error
    // status.
    EXPECT_EQ(post("/api/subagents/" + id + "/cancel", "").body["signalled"], false);
    EXPECT_EQ(post("/api/subagents/sa-none/cancel", "").body, (json{{"signalled", false}, {"task_id", "sa-none"}}));
    EXPECT_EQ(get("/api/subagents/sa-none").status, 404);
    EXPECT_EQ(get("/api/subagents/sa-none").body, (json{{"error", "not_found"}}));
}

TEST_F(SubAgentRoutesTest, ListLimitsAndLeaseView) {
    for (int i = 1; i <= 15; ++i) {
        // Rows are inserted directly with created_at from 1 to 15, bypassing spawn.
        Database::instance().execute("INSERT INTO agent_tasks (id, goal, status, created_at) VALUES (?1,'g','succeeded',?2)",
                                     {"sa-" + std::to_string(i), std::to_string(i)});
    }
    // 0 and negative limits become 1, a non-number falls back to the default, leading digits are
    // read ("12abc" gives 12), and 1000 returns just the 15 rows that exist.
    const std::pair<const char*, int> limits[] = {{"", 15},     {"?limit=0", 1},     {"?limit=abc", 15},
                                                  {"?limit=12abc", 12}, {"?limit=1000", 15}, {"?limit=-4", 1}};
    for (const auto& [query, count] : limits) {
        const Reply r = get(std::string("/api/subagents") + query);
        EXPECT_EQ(r.body["count"], count) << query;
        EXPECT_EQ(r.body["subagents"].size(), static_cast<std::size_t>(count)) << query;
        EXPECT_EQ(r.body["max_depth"], 2);
    }
    // The list is newest first by created_at.
    EXPECT_EQ(get("/api/subagents?limit=1").body["subagents"][0]["task_id"], "sa-15");

    EXPECT_EQ(get("/api/subagents-debug/leases").body, (json{{"count", 0}, {"leases", json::array()}}));
    ASSERT_TRUE(LeaseManager::acquire("sa-1", "path:/w/a.txt", 300).acquired);
    // A lease that expired at time 2 is left out of the view.
    Database::instance().execute(
        "INSERT INTO agent_leases (task_id, resource_key, acquired_at, expires_at) VALUES ('sa-2','path:/old',1,2)");
    const Reply leases = get("/api/subagents-debug/leases");
    ASSERT_EQ(leases.body["count"], 1);
    EXPECT_EQ(leases.body["leases"][0]["task_id"], "sa-1");
    EXPECT_EQ(leases.body["leases"][0]["resource_key"], "path:/w/a.txt");
    // Each lease entry has five fields.
    EXPECT_EQ(leases.body["leases"][0].size(), 5u);
}

}  // namespace
}  // namespace kelvox
