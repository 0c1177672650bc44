// The batch routes in process, against the fake batch API: the error ladder
// in its order, what each route stores, the limit rule and the fixed replies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "batch/BatchPoller.h"
#include "core/Database.h"
#include "core/Json.h"
#include "server/RequestPipeline.h"
#include "server/Routes.h"
#include "support/FakeBatchApi.h"
#include "support/FakeXaiServer.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

using test::FakeReply;

using test::Reply;
using test::reply;

// Two route servers share one fake batch API and one main database: keyed has an xai_api_key in
// its config and keyless has none, so each request can choose which side of the key check it lands
// on.
class BatchRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        fake.exportBaseUrl();
        Database::instance().init();
        ServeConfig withKey;
        withKey.xai_api_key = "route-key";
        keyed = serve(withKey);
        keyless = serve(ServeConfig{});
    }
    // The servers are released before the poller is stopped and the database closed, so no running
    // server is left with routes that reach either of them.
    void TearDown() override {
        keyed.reset();
        keyless.reset();
        BatchPoller::instance().stop();  // drops the settings source the routes handed it
        Database::instance().close();
        KelvoxTest::TearDown();
    }
    // The error handlers are installed before the batch routes are registered and the server is
    // started; the caller owns the returned server.
    static std::unique_ptr<test::RouteTestServer> serve(ServeConfig config) {
        auto srv = std::make_unique<test::RouteTestServer>(std::move(config));
        installErrorHandlers(srv->server());  // answers the HttpError of the body reader
        registerBatchRoutes(srv->server(), srv->context());
        srv->start();
        return srv;
    }
    // Every body is sent as application/json; withKey picks the keyed or the keyless server.
    Reply post(const std::string& path, const std::string& body, bool withKey = true) {
        return reply((withKey ? keyed : keyless)->client()->Post(path, body, "application/json"));
    }
    Reply get(const std::string& path, bool withKey = true) {
        return reply((withKey ? keyed : keyless)->client()->Get(path));
    }
    static json row(const std::string& id) {
        return Database::instance().queryOne("SELECT * FROM batches WHERE id = ?1", {id});
    }
    static std::int64_t rowCount() {
        return Database::instance().queryOne("SELECT COUNT(*) AS n FROM batches")["n"].get<std::int64_t>();
    }

    test::FakeXaiServer fake;
    std::unique_ptr<test::RouteTestServer> keyed;
    std::unique_ptr<test::RouteTestServer> keyless;
};

// Each case is built to fail at one rung. {"requests":[{}]} fails on the name before its requests
// are looked at. {"name":""} sent without a key still gets name_required, so the name is checked
// before the key. The last case is valid but keyless, so the key check comes only after every
// request has been checked.
TEST_F(BatchRoutesTest, CreateReportsTheFirstFailureInOrderAndStoresNothingOnFailure) {
    const std::string noForm = "request #0 must contain one of: chat / responses / batch_request / messages";
    struct Case {
        const char* body;
        bool withKey;
        int status;
        json reply;
    };
    const std::vector<Case> cases = {
        {"{", true, 400, {{"error", "invalid_json"}}},
        {"[1]", true, 400, {{"error", "request body must be a JSON object"}}},
        {R"({"requests":[{}]})", true, 400, {{"error", "name_required"}}},
        {R"({"name":""})", false, 400, {{"error", "name_required"}}},
        {R"({"name":5})", true, 400, {{"error", "name must be a string"}}},
        {R"({"name":"x","kind":[]})", true, 400, {{"error", "kind must be a string"}}},
        {R"({"name":"x","requests":[{}]})", false, 400, {{"error", "invalid_request"}, {"message", noForm}}},
        {R"({"name":"x","requests":[{"chat":{}},5]})",
         true,
         400,
         {{"error", "invalid_request"}, {"message", "request #1 must be an object"}}},
        {R"({"name":"x","requests":[{"chat":{},"batch_request_id":1}]})",
         true,
         400,
         {{"error", "invalid_request"}, {"message", "request #0: batch_request_id must be a string"}}},
        {R"({"name":"x","requests":[{"chat":{}}]})", false, 400, {{"error", "xai_api_key_missing"}}},
    };
    // The first failure alone is reported, so each case is compared with one whole reply body.
    for (const Case& c : cases) {
        Reply r = post("/api/batches", c.body, c.withKey);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // None of these failures reached the batch API.
    EXPECT_TRUE(fake.batchApi().requests().empty());

    // An API refusal becomes 502, and its error.message is carried into "HTTP 400: bad model".
    fake.batchApi().failNext("create", FakeReply::json(400, {{"error", {{"message", "bad model"}}}}));
    Reply r = post("/api/batches", R"({"name":"x"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, (json{{"error", "xai_create_failed"}, {"message", "HTTP 400: bad model"}}));

    // Here the remote batch was created (batch_1) before adding failed, so the reply names it. A
    // plain-text error body is carried as it stands.
    fake.batchApi().failNext("add", FakeReply::text(500, "overloaded"));
    r = post("/api/batches", R"({"name":"x","requests":[{"model":"m"}]})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, (json{{"batch_id", "batch_1"},
                            {"error", "xai_add_requests_failed"},
                            {"message", "HTTP 500: overloaded"}}));
    // Neither remote failure left a row behind.
    EXPECT_EQ(rowCount(), 0);

    // Created remotely but not recorded: the reply names the remote batch.
    Database::instance().execute(
        "INSERT INTO batches (id, name, created_at, updated_at) VALUES ('dup', 'd', 1, 1)");
    // The fake hands out "dup" as the next id, which clashes with the row just inserted. Storing
    // fails with 500, the reply names the remote batch, and the existing row keeps its name "d".
    fake.batchApi().queueIds({"dup"});
    r = post("/api/batches", R"({"name":"x"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["batch_id"], "dup");
    EXPECT_EQ(r.body["error"], "batch_store_failed");
    EXPECT_EQ(row("dup")["name"], "d");
}

TEST_F(BatchRoutesTest, CreateAddListReadCancelAndDelete) {
    Reply created = post("/api/batches",
                         R"({"name":"n1","kind":"eval","owner":"me","metadata":{"b":1,"a":[2]},
                             "requests":[{"model":"m","messages":[]},{"chat":{"model":"m"}}]})");
    // The raw reply is printed on failure, because the body may not be JSON.
    ASSERT_EQ(created.status, 201) << created.raw;
    const std::string id = created.body["id"];
    const std::int64_t now = created.body["created_at"];
    // Requests without a batch_request_id get req_N from their position. The first uses the
    // top-level model/messages form and the second the chat form.
    EXPECT_EQ(created.body, (json{{"batch_id", id},
                                  {"created_at", now},
                                  {"id", id},
                                  {"kind", "eval"},
                                  {"name", "n1"},
                                  {"num_requests", 2},
                                  {"owner", "me"},
                                  {"request_ids", {"req_0", "req_1"}},
                                  {"state", "processing"}}));
    // Metadata is stored compact with its keys sorted: {"b":1,"a":[2]} becomes {"a":[2],"b":1}.
    EXPECT_EQ(row(id)["metadata"], R"({"a":[2],"b":1})");

    // Numbering starts again with each call, so the added request is also req_0. The single read
    // below shows the repeated id.
    Reply added = post("/api/batches/" + id + "/requests", R"({"requests":[{"model":"m"}]})");
    EXPECT_EQ(added.body, (json{{"added", 1}, {"request_ids", {"req_0"}}}));
    // An empty array, a non-object body, a missing field and an object instead of an array all
    // give requests_required.
    for (const char* bad : {R"({"requests":[]})", "[]", "{}", R"({"requests":{}})"}) {
        Reply r = post("/api/batches/" + id + "/requests", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, (json{{"error", "requests_required"}})) << bad;
    }
    // No local row is needed to add requests. The fake's 404 is passed on as 502.
    Reply unknown = post("/api/batches/nope/requests", R"({"requests":[{"model":"m"}]})");
    EXPECT_EQ(unknown.status, 502);
    EXPECT_EQ(unknown.body,
              (json{{"error", "xai_add_requests_failed"}, {"message", "HTTP 404: batch not found"}}));
    // The fake holds three requests: two from create and one added.
    EXPECT_EQ(fake.batchApi().heldRequests(id).size(), 3u);

    // After the add, num_requests and num_pending are both 3. updated_at is taken from the reply
    // because its value is not fixed.
    Reply one = get("/api/batches/" + id);
    EXPECT_EQ(one.body, (json{{"cost_usd", 0.0},
                              {"cost_usd_ticks", 0},
                              {"created_at", now},
                              {"expires_at", 0},
                              {"id", id},
                              {"kind", "eval"},
                              {"last_polled", 0},
                              {"name", "n1"},
                              {"num_cancelled", 0},
                              {"num_error", 0},
                              {"num_pending", 3},
                              {"num_requests", 3},
                              {"num_success", 0},
                              {"owner", "me"},
                              {"request_ids", {"req_0", "req_1", "req_0"}},
                              {"state", "processing"},
                              {"updated_at", one.body["updated_at"]}}));

    // The list, its filters and the limit rule.
    ASSERT_EQ(post("/api/batches", R"({"name":"n2"})").status, 201);
    ASSERT_EQ(post("/api/batches", R"({"name":"n3"})").status, 201);
    // n3 is made the oldest batch, and its 25000000000 ticks read as cost_usd 2.5, which is 1e10
    // ticks per dollar.
    Database::instance().execute(
        "UPDATE batches SET created_at = 100, cost_usd_ticks = 25000000000 WHERE name = 'n3'");
    struct ListCase {
        std::string query;
        std::size_t count;
    };
    // Values below 1 (0, -5) become 1. A value with no number ("abc" or empty) falls back to
    // listing all three. Leading digits are read ("2abc", and "%202", a space and then 2).
    // 99999999999 still lists all three. n2 and n3 carry kind "user", and an empty owner filters
    // nothing.
    for (const ListCase& c : std::vector<ListCase>{{"", 3},
                                                   {"?limit=0", 1},
                                                   {"?limit=-5", 1},
                                                   {"?limit=abc", 3},
                                                   {"?limit=", 3},
                                                   {"?limit=2abc", 2},
                                                   {"?limit=%202", 2},
                                                   {"?limit=99999999999", 3},
                                                   {"?kind=eval", 1},
                                                   {"?kind=user&state=processing", 2},
                                                   {"?owner=", 3},
                                                   {"?owner=me&kind=user", 0}}) {
        Reply r = get("/api/batches" + c.query);
        EXPECT_EQ(r.body["count"], c.count) << c.query;
        EXPECT_EQ(r.body["batches"].size(), c.count) << c.query;
    }
    Reply listed = get("/api/batches");
    // Newest first: n3's created_at of 100 puts it last.
    EXPECT_EQ(listed.body["batches"][2]["name"], "n3");  // newest first
    EXPECT_EQ(listed.body["batches"][2]["cost_usd"], 2.5);
    // List entries leave out results and metadata.
    EXPECT_FALSE(listed.body["batches"][0].contains("results"));
    EXPECT_FALSE(listed.body["batches"][0].contains("metadata"));

    // Results: a finished snapshot is served whole; a token reads the live page.
    Database::instance().execute(
        R"(UPDATE batches SET results_json = '[{"batch_request_id":"a"},{"batch_request_id":"b"}]' WHERE id = ?1)",
        {id});
    // With results_json set, the limit is ignored and the whole snapshot is served with source
    // "cache".
    Reply cached = get("/api/batches/" + id + "/results?limit=1");
    EXPECT_EQ(cached.body, (json{{"count", 2},
                                 {"results", {{{"batch_request_id", "a"}}, {{"batch_request_id", "b"}}}},
                                 {"source", "cache"}}));
    // A pagination token reads the live page from the API. The sent target shows that a limit of
    // 9999 is forwarded as 500.
    Reply live = get("/api/batches/" + id + "/results?pagination_token=page-0&limit=9999");
    EXPECT_EQ(live.body["source"], "live");
    EXPECT_EQ(live.body["count"], 0);  // the fake batch has not finished
    EXPECT_EQ(fake.batchApi().requests().back().target,
              "/v1/batches/" + id + "/results?limit=500&pagination_token=page-0");
    // A failed live read becomes 502 xai_results_failed.
    fake.batchApi().failNext("results", FakeReply::json(500, {{"error", "down"}}));
    Reply failed = get("/api/batches/" + id + "/results?pagination_token=page-0");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, (json{{"error", "xai_results_failed"}, {"message", "HTTP 500: down"}}));

    // An unknown id is 404 before any key is looked for.
    for (const char* path : {"/api/batches/nope", "/api/batches/nope/results"}) {
        Reply r = get(path, false);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, (json{{"error", "not_found"}})) << path;
    }

    // Cancel: refused by the API leaves the row; accepted marks it.
    fake.batchApi().failNext("cancel", FakeReply::json(409, {{"error", "already done"}}));
    // The API's 409 becomes 502 and the row keeps state "processing". The retry below then
    // succeeds and marks it cancelled.
    Reply refused = post("/api/batches/" + id + "/cancel", "");
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.body, (json{{"error", "xai_cancel_failed"}, {"message", "HTTP 409: already done"}}));
    EXPECT_EQ(row(id)["state"], "processing");
    EXPECT_EQ(post("/api/batches/" + id + "/cancel", "").body, (json{{"cancelled", true}, {"id", id}}));
    EXPECT_EQ(row(id)["state"], "cancelled");
    // On the keyless server, cancel is refused for the missing key.
    EXPECT_EQ(post("/api/batches/batch_2/cancel", "", false).body, (json{{"error", "xai_api_key_missing"}}));

    // Both refresh paths reply with the same fixed text, space included. It is compared raw, not
    // as parsed JSON.
    for (const std::string path : {"/api/batches/refresh", "/api/batches/whatever/refresh"}) {
        Reply r = post(path, "");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.raw, R"({"polling": true})");
    }
    // Delete removes the row. An id with no row still gets deleted true.
    Reply deleted = reply(keyed->client()->Delete("/api/batches/" + id));
    EXPECT_EQ(deleted.body, (json{{"deleted", true}, {"id", id}}));
    EXPECT_TRUE(row(id).is_null());
    EXPECT_EQ(reply(keyed->client()->Delete("/api/batches/none")).body,
              (json{{"deleted", true}, {"id", "none"}}));
}

}  // namespace
}  // namespace kelvox
