// The agent's batch tools: in process with the main database open (as while
// serving), and in a headless run of the real binary, where the store is
// closed and the tools work from the batch API alone; the results they show
// are the ones the routes show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/BatchPoller.h"
#include "core/Database.h"
#include "server/Routes.h"
#include "support/FakeBatchApi.h"
#include "support/FakeXaiServer.h"
#include "support/RouteTestServer.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

using test::FakeReply;

// Each test has XAI_API_KEY set, the main database open and session id "sess-7", which
// batch_submit records as the owner.
class BatchToolsTest : public test::ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        fake.exportBaseUrl();
        ::setenv("XAI_API_KEY", "tool-key", 1);
        Database::instance().init();
        ex->sessionId = "sess-7";
    }
    void TearDown() override {
        Database::instance().close();
        ToolTest::TearDown();
    }
    static json row(const std::string& id) {
        return Database::instance().queryOne("SELECT * FROM batches WHERE id = ?1", {id});
    }

    test::FakeXaiServer fake;
};

// Each case returns only its first error. The key is removed only after the checks, and no case
// reaches the batch API.
TEST_F(BatchToolsTest, SubmitRefusesBadInputBeforeSendingAnything) {
    // This error is returned when there is no top-level model and the prompt gives none of its
    // own.
    const std::string modelRequired = "model required (top-level `model` or per-prompt)";
    struct Case {
        json args;
        std::string error;
    };
    // Array args fail as a missing name. A prompts object is not accepted as an array. A prompt
    // with only `system` lacks `user` and `messages`. The error names the index of the failing
    // prompt, as in prompts[1].max_tokens.
    const std::vector<Case> cases = {
        {json::array(), "name required"},
        {{{"prompts", {{{"user", "hi"}}}}}, "name required"},
        {{{"name", "n"}, {"prompts", json::array()}}, "prompts (non-empty array) required"},
        {{{"name", "n"}, {"prompts", json::object()}}, "prompts (non-empty array) required"},
        {{{"name", "n"}, {"prompts", {"text"}}}, "prompts[] items must be objects"},
        {{{"name", "n"}, {"model", "m"}, {"prompts", {{{"system", "s"}}}}},
         "each prompt needs `user` or `messages`"},
        {{{"name", "n"}, {"prompts", {{{"user", "hi"}}}}}, modelRequired},
        {{{"name", "n"}, {"model", "m"}, {"prompts", {{{"user", 5}}}}}, "prompts[0].user must be a string"},
        {{{"name", "n"},
          {"model", "m"},
          {"prompts", {{{"user", "a"}}, {{"user", "b"}, {"max_tokens", "9"}}}}},
         "prompts[1].max_tokens must be a number"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(callJson("batch_submit", c.args), (json{{"error", c.error}})) << c.args;
    ::unsetenv("XAI_API_KEY");
    EXPECT_EQ(callJson("batch_submit", {{"name", "n"}, {"model", "m"}, {"prompts", {{{"user", "hi"}}}}}),
              (json{{"error", "XAI_API_KEY not set"}}));
    EXPECT_EQ(callJson("get_batch", {{"batch_id", "b"}}), (json{{"error", "XAI_API_KEY not set"}}));
    EXPECT_EQ(callJson("cancel_batch", json::object()), (json{{"error", "batch_id required"}}));
    EXPECT_TRUE(fake.batchApi().requests().empty());
}

TEST_F(BatchToolsTest, SubmitRecordsTheBatchAndTheOtherToolsReadIt) {
    // kind "" is stored as "user". max_tokens 64.9 is sent as 64. The first prompt's system and
    // user become a two-message list with system first. The second prompt's own messages and model
    // win, and its `user` is dropped.
    json submitted = callJson(
        "batch_submit",
        {{"name", "digest"},
         {"kind", ""},
         {"model", "top"},
         {"prompts",
          {{{"user", "hi"}, {"system", "be brief"}, {"max_tokens", 64.9}},
           {{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"model", "own"}, {"user", "ignored"}}}}});
    const std::string id = submitted["batch_id"];
    EXPECT_EQ(submitted, (json{{"batch_id", id},
                               {"hint", "Batches typically complete within minutes. Poll with get_batch."},
                               {"kind", "user"},
                               {"name", "digest"},
                               {"num_requests", 2},
                               {"request_ids", {"req_0", "req_1"}},
                               {"state", "processing"}}));
    EXPECT_EQ(
        fake.batchApi().heldRequests(id),
        (json{{{"batch_request_id", "req_0"},
               {"batch_request",
                {{"chat_get_completion",
                  {{"max_tokens", 64},
                   {"messages",
                    {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}}},
                   {"model", "top"}}}}}},
              {{"batch_request_id", "req_1"},
               {"batch_request",
                {{"chat_get_completion",
                  {{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"model", "own"}}}}}}}));
    // rfind at position 0 is a prefix test: every call went to /v1/batches with the tool key.
    for (const auto& r : fake.batchApi().requests()) {
        EXPECT_EQ(r.authorization, "Bearer tool-key");
        EXPECT_EQ(r.target.rfind("/v1/batches", 0), 0u);
    }
    // The row takes its owner from the session, num_pending from the prompt count, compact request
    // ids, and "{}" when no metadata was given.
    const json stored = row(id);
    EXPECT_EQ(stored["owner"], "sess-7");
    EXPECT_EQ(stored["num_pending"], 2);
    EXPECT_EQ(stored["request_ids_json"], R"(["req_0","req_1"])");
    EXPECT_EQ(stored["metadata"], "{}");

    // get_batch answers from the row without asking the API.
    Database::instance().execute("UPDATE batches SET cost_usd_ticks = 30000000000 WHERE id = ?1", {id});
    const std::size_t sent = fake.batchApi().requests().size();
    json state = callJson("get_batch", {{"batch_id", id}});
    EXPECT_EQ(state["cost_usd"], 3.0);
    EXPECT_EQ(state["owner"], "sess-7");
    EXPECT_EQ(state["num_requests"], 2);
    EXPECT_EQ(fake.batchApi().requests().size(), sent);
    // Without a row, from the API.
    json remote = callJson("get_batch", {{"batch_id", "batch_9"}});
    EXPECT_EQ(remote, (json{{"error", "xai_get_failed"}, {"message", "HTTP 404: batch not found"}}));

    // Three older rows of kind "eval" (created_at 0 to 2) are added beside the submitted batch.
    for (int i = 0; i < 3; ++i)
        Database::instance().execute(
            "INSERT INTO batches (id, name, kind, created_at, updated_at) VALUES (?1, 'x', 'eval', ?2, ?2)",
            {"extra" + std::to_string(i), std::to_string(i)});
    struct ListCase {
        json args;
        std::size_t count;
    };
    // A limit of 0 becomes 1, "2x" reads as 2 and 9999 lists all four. Owner and state filters
    // combine.
    for (const ListCase& c : std::vector<ListCase>{{json::object(), 4},
                                                   {{{"limit", 0}}, 1},
                                                   {{{"limit", "2x"}}, 2},
                                                   {{{"limit", 9999}}, 4},
                                                   {{{"kind", "eval"}}, 3},
                                                   {{{"owner", "sess-7"}, {"state", "processing"}}, 1}}) {
        json listed = callJson("list_batches", c.args);
        EXPECT_EQ(listed["count"], c.count) << c.args;
    }
    // Unlike the route, a limit with no number at all is an error here rather than the default.
    EXPECT_EQ(callJson("list_batches", {{"limit", "many"}}), (json{{"error", "limit must be a number"}}));
    EXPECT_EQ(callJson("list_batches", json::object())["batches"][0]["id"], id);  // newest first

    // Results: the stored snapshot whatever the limit, a token reads the API.
    Database::instance().execute(R"(UPDATE batches SET results_json = '[1,2,3]' WHERE id = ?1)", {id});
    EXPECT_EQ(callJson("get_batch_results", {{"batch_id", id}, {"limit", 1}}),
              (json{{"count", 3}, {"results", {1, 2, 3}}, {"source", "cache"}}));
    // The live reply has an empty pagination_token, because the fake's unfinished batch has no
    // more pages.
    EXPECT_EQ(callJson("get_batch_results", {{"batch_id", id}, {"pagination_token", "page-0"}}),
              (json{{"count", 0}, {"pagination_token", ""}, {"results", json::array()}, {"source", "live"}}));
    fake.batchApi().failNext("results", FakeReply::json(503, {{"error", "busy"}}));
    EXPECT_EQ(callJson("get_batch_results", {{"batch_id", id}, {"pagination_token", "page-0"}}),
              (json{{"error", "xai_results_failed"}, {"message", "HTTP 503: busy"}}));

    // Cancel: a refusal leaves the row, success marks it.
    fake.batchApi().failNext("cancel", FakeReply::json(409, {{"error", "done"}}));
    EXPECT_EQ(callJson("cancel_batch", {{"batch_id", id}}),
              (json{{"batch_id", id}, {"cancelled", false}, {"message", "HTTP 409: done"}}));
    EXPECT_EQ(row(id)["state"], "processing");
    EXPECT_EQ(callJson("cancel_batch", {{"batch_id", id}}), (json{{"batch_id", id}, {"cancelled", true}}));
    EXPECT_EQ(row(id)["state"], "cancelled");

    // A batch created remotely but not recorded is named in the error.
    fake.batchApi().queueIds({id});
    json unrecorded =
        callJson("batch_submit", {{"name", "again"}, {"model", "m"}, {"prompts", {{{"user", "hi"}}}}});
    EXPECT_EQ(unrecorded["batch_id"], id);
    EXPECT_EQ(unrecorded["error"], "batch_store_failed");
}

// The tool results a headless run sent back to the model, in call order.
std::vector<json> toolResults(const test::FakeXaiServer& fake) {
    // Only the newest request that has a messages field is read. Its tool messages are taken in
    // order, and the loop stops there. Bodies that are not objects are skipped, and no requests
    // gives an empty list.
    std::vector<json> out;
    const auto requests = fake.requests();
    if (requests.empty()) return out;
    // A signed index lets the reverse loop end below zero without unsigned wraparound.
    for (int i = static_cast<int>(requests.size()) - 1; i >= 0; --i) {
        const json body = requests[i].jsonBody();
        if (!body.is_object() || !body.contains("messages")) continue;
        for (const json& m : body["messages"])
            if (m.value("role", "") == "tool") out.push_back(parseJsonOrDiscarded(m.value("content", "")));
        break;
    }
    return out;
}

TEST_F(BatchToolsTest, AHeadlessRunSubmitsChecksAndReadsABatchLikeTheRoutesShowIt) {
    // The database is closed, so the tools must work from the batch API alone.
    Database::instance().close();  // a headless run never opens the store
    // With no pending polls, the batch reads as finished on its first state read, so get_batch
    // reports it complete.
    fake.batchApi().setPendingPolls(0);
    // The third prompt carries its own id "c" and a model the fake fails, giving one error result
    // and ids req_0, req_1, c.
    const std::string submit =
        R"({"name":"h","model":"m","prompts":[{"user":"a"},{"user":"b"},{"id":"c","user":"c","model":"bad-model"}]})";
    // Each tool turn makes the model call one tool. The final text turn ends the run.
    fake.pushTurn(test::toolTurn("c1", "batch_submit", submit));
    fake.pushTurn(test::toolTurn("c2", "get_batch", R"({"batch_id":"batch_1"})"));
    // A limit of 2 returns a page of two and the token page-2. Reading page-2 returns the last
    // result with an empty token.
    fake.pushTurn(test::toolTurn("c3", "get_batch_results", R"({"batch_id":"batch_1","limit":2})"));
    fake.pushTurn(
        test::toolTurn("c4", "get_batch_results", R"({"batch_id":"batch_1","pagination_token":"page-2"})"));
    fake.pushTurn(test::textTurn({"done"}));
    test::ProcessOptions options;
    // The spawned binary reaches the fake through this base URL and uses its own key, checked on
    // every batch request below.
    options.env["KELVOX_XAI_BASE_URL"] = fake.baseUrl();
    options.env["XAI_API_KEY"] = "headless-key";
    options.cwd = workspace;
    test::ProcessResult run =
        test::runKelvox({"-t", "run the batch", "--mode", "agent", "--format", "json"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<json> results = toolResults(fake);
    ASSERT_EQ(results.size(), 4u) << run.out;
    EXPECT_EQ(results[0]["batch_id"], "batch_1");
    EXPECT_EQ(results[0]["request_ids"], (json{"req_0", "req_1", "c"}));
    // Read from the API alone, the state has no owner, kind or created_at. Its 2000 ticks show as
    // 2e-7 dollars.
    EXPECT_EQ(results[1], (json{{"cost_usd", 2e-7},
                                {"cost_usd_ticks", 2000},
                                {"expires_at", 1900000000},
                                {"id", "batch_1"},
                                {"name", "h"},
                                {"num_cancelled", 0},
                                {"num_error", 1},
                                {"num_pending", 0},
                                {"num_requests", 3},
                                {"num_success", 2},
                                {"state", "complete"}}));
    EXPECT_EQ(results[2]["pagination_token"], "page-2");
    EXPECT_EQ(results[2]["count"], 2);
    EXPECT_EQ(results[3]["pagination_token"], "");
    ASSERT_EQ(results[3]["results"].size(), 1u) << results[3];
    EXPECT_EQ(results[3]["results"][0]["error_message"], "model not found");
    for (const auto& r : fake.batchApi().requests()) EXPECT_EQ(r.authorization, "Bearer headless-key");

    // The routes show the same pages for the same batch.
    Database::instance().init();
    Database::instance().execute(
        "INSERT INTO batches (id, name, created_at, updated_at) VALUES ('batch_1', 'h', 1, 1)");
    ServeConfig config;
    config.xai_api_key = "route-key";
    test::RouteTestServer srv(config);
    registerBatchRoutes(srv.server(), srv.context());
    srv.start();
    auto client = srv.client();
    auto first = client->Get("/api/batches/batch_1/results?limit=2");
    auto second = client->Get("/api/batches/batch_1/results?pagination_token=page-2");
    ASSERT_TRUE(first && second);
    // The route replies match the tool results exactly, page for page.
    EXPECT_EQ(json::parse(first->body), results[2]);
    EXPECT_EQ(json::parse(second->body), results[3]);
    BatchPoller::instance().stop();  // drops the settings source the routes handed it
}

}  // namespace
}  // namespace kelvox
