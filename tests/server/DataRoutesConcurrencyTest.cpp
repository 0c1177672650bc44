#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "server/Routes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class DataRoutesConcurrencyTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        Database::instance().init();
    }
    void TearDown() override {
        Database::instance().close();
        KelvoxTest::TearDown();
    }
};

// Articles made at once get distinct ids and all arrive, while console
// statements share the connection (and set and clear their authorizer on it).
TEST_F(DataRoutesConcurrencyTest, ConcurrentArticleCreatesAndConsoleStatementsStayApart) {
    auto srv = std::make_unique<test::RouteTestServer>();
    registerKnowledgeRoutes(srv->server(), srv->context());
    registerDBRoutes(srv->server(), srv->context());
    srv->start();

    constexpr int kThreads = 6, kEach = 20;
    std::mutex idsMutex;
    std::set<std::string> ids;  // guarded by idsMutex
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto client = srv->client();
            for (int i = 0; i < kEach; ++i) {
                if (t % 2 == 0) {
                    auto r = client->Post("/api/articles", dumpJson({{"title", "t" + std::to_string(i)}}),
                                          "application/json");
                    if (!r || r->status != 200) {
                        ++failures;
                        continue;
                    }
                    std::lock_guard<std::mutex> lock(idsMutex);
                    ids.insert(json::parse(r->body)["id"].get<std::string>());
                } else {
                    auto r = client->Post("/api/db/query",
                                          dumpJson({{"sql", "SELECT COUNT(*) AS n FROM articles"}}),
                                          "application/json");
                    if (!r || r->status != 200) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>((kThreads / 2) * kEach));
    EXPECT_EQ(Database::instance().queryOne("SELECT COUNT(*) AS n FROM articles")["n"],
              (kThreads / 2) * kEach);
}

}  // namespace
}  // namespace kelvox
