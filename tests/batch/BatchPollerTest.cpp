// The batch poller against the fake batch API and a real main database:
// which open batches a cycle reads, what it stores for finished ones, that a
// partial result set is never stored, and that it sends nothing without a key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "batch/BatchClient.h"
#include "batch/BatchPoller.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/StopToken.h"
#include "support/FakeBatchApi.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class BatchPollerTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        fake.exportBaseUrl();
        Database::instance().init();
        BatchPoller::instance().setAuthSource([this] { return BatchAuth{key, fake.baseUrl() + "/v1"}; });
    }
    void TearDown() override {
        BatchPoller::instance().stop();
        setLoopTimeScaleForTesting(0);
        Database::instance().close();
        KelvoxTest::TearDown();
    }

    static void insertRow(const std::string& id, int createdAt, int numRequests = 0) {
        Database::instance().execute(
            "INSERT INTO batches (id, name, created_at, updated_at, num_requests, num_pending) "
            "VALUES (?1, ?1, ?2, ?2, ?3, ?3)",
            {id, std::to_string(createdAt), std::to_string(numRequests)});
    }
    static json row(const std::string& id) {
        return Database::instance().queryOne("SELECT * FROM batches WHERE id = ?1", {id});
    }
    // Ids of the batches whose state was read, in order, from request `from` on.
    std::vector<std::string> stateReads(std::size_t from = 0) {
        std::vector<std::string> ids;
        const auto all = fake.batchApi().requests();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].op == "get") ids.push_back(all[i].batchId);
        return ids;
    }
    // A batch at the fake holding `models.size()` chat requests.
    std::string remoteBatch(const std::vector<std::string>& models) {
        BatchClient client("k", fake.baseUrl() + "/v1");
        const std::string id = client.create("b");
        std::vector<json> requests;
        for (std::size_t i = 0; i < models.size(); ++i)
            requests.push_back(BatchClient::makeChatRequest("r" + std::to_string(i), {{"model", models[i]}}));
        EXPECT_TRUE(client.addRequests(id, requests));
        return id;
    }

    test::FakeXaiServer fake;
    std::string key = "poll-key";
};

TEST_F(BatchPollerTest, ReadsTheHundredOpenBatchesCheckedLongestAgoFirst) {
    std::vector<std::string> ids;
    for (int i = 0; i < 150; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "b%03d", i);
        ids.push_back(id);
        insertRow(id, 1000 + i);
    }
    insertRow("done", 1);
    Database::instance().execute("UPDATE batches SET state = 'complete' WHERE id = 'done'");

    // Without a key nothing is sent and nothing changes.
    key.clear();
    BatchPoller::instance().pollOnce();
    EXPECT_TRUE(fake.batchApi().requests().empty());
    EXPECT_EQ(row("b000")["last_polled"], 0);

    key = "poll-key";
    BatchPoller::instance().pollOnce();
    EXPECT_EQ(stateReads(), std::vector<std::string>(ids.begin(), ids.begin() + 100));
    for (const auto& r : fake.batchApi().requests()) EXPECT_EQ(r.authorization, "Bearer poll-key");
    EXPECT_GT(row("b000")["last_polled"].get<std::int64_t>(), 0);  // a failed read still counts as a look

    // The next cycle starts with the ones never looked at, then the oldest looks.
    const std::size_t before = fake.batchApi().requests().size();
    BatchPoller::instance().pollOnce();
    std::vector<std::string> expected(ids.begin() + 100, ids.end());
    expected.insert(expected.end(), ids.begin(), ids.begin() + 50);
    EXPECT_EQ(stateReads(before), expected);
}

TEST_F(BatchPollerTest, StoresTheResultsOnlyOnceEveryPageWasRead) {
    test::FakeBatchApi& api = fake.batchApi();
    api.setPendingPolls(1);
    const std::string id = remoteBatch({"m", "bad-model", "m"});  // two pages of at most 2
    const std::string cancelled = remoteBatch({"m"});
    const std::string empty = "missing";
    insertRow(id, 10, 3);
    insertRow(cancelled, 11, 1);
    insertRow(empty, 12);  // never created remotely: its reads fail
    ASSERT_TRUE(BatchClient("k", fake.baseUrl() + "/v1").cancel(cancelled));

    BatchPoller::instance().pollOnce();  // first read: still pending
    EXPECT_EQ(row(id)["state"], "processing");
    EXPECT_EQ(row(id)["num_pending"], 3);
    EXPECT_EQ(row(cancelled)["state"], "cancelled");
    EXPECT_EQ(row(cancelled)["results_json"], "[]");
    EXPECT_EQ(row(cancelled)["num_cancelled"], 1);

    struct Fault {
        test::FakeBatchApi::Fault fault;
        std::size_t pagesAsked;
    };
    for (const Fault& f : {Fault{test::FakeBatchApi::Fault::FailAfterFirstPage, 2},
                           Fault{test::FakeBatchApi::Fault::RepeatToken, 2}}) {
        api.setFault(f.fault);
        const std::size_t pages = api.count("results");
        BatchPoller::instance().pollOnce();
        EXPECT_EQ(api.count("results") - pages, f.pagesAsked);
        const json r = row(id);
        EXPECT_EQ(r["state"], "processing");  // kept open, tried again later
        EXPECT_EQ(r["results_json"], "");
        EXPECT_EQ(r["num_pending"], 0);
        EXPECT_EQ(r["num_success"], 2);
    }

    api.setFault(test::FakeBatchApi::Fault::None);
    BatchPoller::instance().pollOnce();
    const json r = row(id);
    EXPECT_EQ(r["state"], "complete");
    EXPECT_EQ(r["num_error"], 1);
    EXPECT_EQ(r["cost_usd_ticks"], 2000);
    EXPECT_EQ(r["expires_at"], 1900000000);
    const json results = json::parse(r["results_json"].get<std::string>());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1], (json{{"batch_request_id", "r1"},
                                {"cached_tokens", 0},
                                {"completion_tokens", 0},
                                {"cost_usd_ticks", 0},
                                {"error_message", "model not found"},
                                {"prompt_tokens", 0},
                                {"reasoning_tokens", 0},
                                {"response", nullptr},
                                {"succeeded", false}}));
    EXPECT_EQ(results[2]["response"]["chat_get_completion"]["choices"][0]["message"]["content"],
              "answer to r2");
    EXPECT_EQ(results[2]["prompt_tokens"], 10);
    EXPECT_EQ(results[2]["succeeded"], true);
    EXPECT_EQ(dumpJson(results), r["results_json"].get<std::string>());  // compact, keys in order

    // Finished batches are not read again; the failing one still is.
    const std::size_t before = api.requests().size();
    BatchPoller::instance().pollOnce();
    EXPECT_EQ(stateReads(before), std::vector<std::string>{empty});
}

TEST_F(BatchPollerTest, RunsOnItsScaledIntervalAndStopsAtOnce) {
    setLoopTimeScaleForTesting(1000);  // 5 ms to the first cycle, 30 ms between cycles
    insertRow("unknown", 1);
    BatchPoller& poller = BatchPoller::instance();
    poller.pollNow();  // stopped: nothing happens
    poller.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stateReads().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(stateReads().size(), 3u);
    for (int i = 0; i < 20; ++i) poller.pollNow();
    const auto before = std::chrono::steady_clock::now();
    poller.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(poller.running());
    const std::size_t reads = stateReads().size();
    poller.pollNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stateReads().size(), reads);
}

}  // namespace
}  // namespace kelvox
