// `kelvox serve` against the fake batch API: a batch created through the
// routes is followed by the poller to its end, its results are served from
// the stored snapshot, every batch route needs a session once an account
// exists, and the poller stops promptly with the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/Json.h"
#include "security/MasterKeyManager.h"
#include "support/FakeBatchApi.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

using test::Reply;
using test::reply;

class BatchEndToEndTest : public test::KelvoxTest {
protected:
    test::ServerOptions options() {
        test::ServerOptions o;
        o.home = home;
        o.workspace = workspace;
        // Points the server's xAI calls at the fake and gives them a key, which shows up as the
        // bearer on every fake request.
        o.env["KELVOX_XAI_BASE_URL"] = fake.baseUrl();
        o.env["XAI_API_KEY"] = "e2e-key";
        // The poller's first cycle after 50 ms, the next ones 300 ms apart.
        o.env["KELVOX_LOOP_TIME_SCALE"] = "100";
        return o;
    }

    test::FakeXaiServer fake;
};

TEST_F(BatchEndToEndTest, APostedBatchIsPolledToItsEndAndServedFromTheSnapshot) {
    test::ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();

    // One item in bare chat form and one wrapped in "chat"; the route answers 201 with ids
    // assigned by index.
    const json requests =
        json::array({{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "one"}}}}},
                     {{"chat", {{"model", "m"}, {"messages", json::array()}}}}});
    Reply created = reply(srv.post("/api/batches", json{{"name", "e2e"}, {"requests", requests}}));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.body["id"];
    EXPECT_EQ(created.body["request_ids"], (json{"req_0", "req_1"}));

    test::FakeBatchApi& api = fake.batchApi();
    // Creating through the route makes exactly one create call and one add call to the API.
    EXPECT_EQ(api.count("create"), 1u);
    EXPECT_EQ(api.count("add"), 1u);
    // Both forms reach the API normalised into the same wrapped chat_get_completion shape.
    json bare = requests[0];
    EXPECT_EQ(api.heldRequests(id),
              (json{{{"batch_request_id", "req_0"}, {"batch_request", {{"chat_get_completion", bare}}}},
                    {{"batch_request_id", "req_1"},
                     {"batch_request", {{"chat_get_completion", requests[1]["chat"]}}}}}));
    for (const auto& r : api.requests()) EXPECT_EQ(r.authorization, "Bearer e2e-key");

    // The fake answers "pending" once, so the second read finishes the batch.
    Reply batch;
    // Reads the batch every 50 ms; the 30-second deadline makes a stalled poller fail the
    // assertion below instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        batch = reply(srv.get("/api/batches/" + id));
    } while (batch.body.value("state", "") != "complete" && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(batch.body["state"], "complete") << batch.body;
    EXPECT_EQ(api.count("get"), 2u);
    // The poller needed two reads of the batch and one results page to finish.
    EXPECT_EQ(api.count("results"), 1u);  // both results fit one page of 100
    EXPECT_EQ(batch.body["num_requests"], 2);
    EXPECT_EQ(batch.body["num_success"], 2);
    EXPECT_EQ(batch.body["num_pending"], 0);
    EXPECT_EQ(batch.body["cost_usd_ticks"], 2000);
    // 2000 ticks shows here as 2e-7 USD, that is 1e-10 USD per tick.
    EXPECT_DOUBLE_EQ(batch.body["cost_usd"].get<double>(), 2e-7);
    EXPECT_EQ(batch.body["expires_at"], 1900000000);
    ASSERT_EQ(batch.body["results"].size(), 2u);
    EXPECT_EQ(batch.body["results"][1]["response"]["chat_get_completion"]["choices"][0]["message"]["content"],
              "answer to req_1");

    // Served from the stored snapshot: limit=1 still returns both results, the count is 2, and
    // source is "cache".
    Reply cached = reply(srv.get("/api/batches/" + id + "/results?limit=1"));
    EXPECT_EQ(cached.body, (json{{"count", 2}, {"results", batch.body["results"]}, {"source", "cache"}}));
    // The state filter finds the one finished batch.
    Reply listed = reply(srv.get("/api/batches?state=complete"));
    EXPECT_EQ(listed.body["count"], 1);

    // The poller stops with the server, within about a second.
    const auto before = std::chrono::steady_clock::now();
    // A clean stop exits with 0 in under 3 s, and the poller logs that it stopped.
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_NE(srv.stderrText().find("[batch] poller stopped"), std::string::npos);
}

TEST_F(BatchEndToEndTest, EveryBatchRouteNeedsASessionOnceAnAccountExists) {
    // The account is made directly before launch, so the gate is active from the first request.
    ASSERT_TRUE(MasterKeyManager::createAccount("ann", "ann-secret-1", true));
    test::ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    auto client = srv.client();
    const json denied = {{"error", "authentication required"}};
    const json body = {{"name", "x"}};
    struct Route {
        const char* method;
        const char* path;
    };
    // Every route, even ones for the unknown id b1, answers 401 with the same body; none of them
    // reaches the fake API.
    for (const Route& r : {Route{"GET", "/api/batches"}, Route{"GET", "/api/batches/b1"},
                           Route{"GET", "/api/batches/b1/results"}, Route{"POST", "/api/batches"},
                           Route{"POST", "/api/batches/b1/requests"}, Route{"POST", "/api/batches/b1/cancel"},
                           Route{"POST", "/api/batches/b1/refresh"}, Route{"POST", "/api/batches/refresh"},
                           Route{"DELETE", "/api/batches/b1"}}) {
        const std::string method = r.method;
        Reply got = method == "GET"    ? reply(srv.get(r.path))
                    : method == "POST" ? reply(srv.post(r.path, body))
                                       : reply(srv.del(r.path));
        EXPECT_EQ(got.status, 401) << r.method << " " << r.path;
        EXPECT_EQ(got.body, denied) << r.method << " " << r.path;
    }
    EXPECT_TRUE(fake.batchApi().requests().empty());

    // A login session opens the same routes: the list starts empty and a create succeeds.
    Reply login = reply(srv.post("/api/auth/login", json{{"username", "ann"}, {"password", "ann-secret-1"}}));
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = login.body["token"];
    EXPECT_EQ(reply(srv.get("/api/batches", token)).body, (json{{"batches", json::array()}, {"count", 0}}));
    EXPECT_EQ(reply(srv.post("/api/batches", body, token)).status, 201);
}

}  // namespace
}  // namespace kelvox
