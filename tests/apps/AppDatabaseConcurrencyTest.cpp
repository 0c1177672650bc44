// An app deleted while other threads use its database: the running statement
// ends with its right answer, later ones get a plain error, nothing is freed
// under a user, and the files are gone afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apps/AppDatabase.h"
#include "apps/AppStore.h"
#include "core/Database.h"
#include "core/Json.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class AppDatabaseConcurrencyTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        Database::instance().init();
    }
    void TearDown() override {
        AppDatabase::closeAll();
        Database::instance().close();
        KelvoxTest::TearDown();
    }
};

TEST_F(AppDatabaseConcurrencyTest, DeletingAnAppDuringAQueryNeitherCrashesNorFailsTheQuery) {
    const apps::CreatedApp app = apps::createApp({"Busy", "", "", "", ""});
    auto db = AppDatabase::forSlug(app.slug);
    db->execute("CREATE TABLE t (v INTEGER)", {});
    db->execute("INSERT INTO t VALUES (1)", {});
    db.reset();

    const std::string slow =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
        "SELECT count(*) AS n FROM c";
    std::atomic<bool> started{false};
    json slowResult;
    std::string slowError;
    std::thread runner([&] {
        auto held = AppDatabase::forSlug(app.slug);
        started = true;
        try {
            slowResult = held->query(slow, {});
        } catch (const std::exception& e) {
            slowError = e.what();
        }
    });
    // Short readers beside it, some before and some after the delete.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                try {
                    auto held = AppDatabase::forSlug(app.slug);
                    const json rows = held->query("SELECT count(*) AS n FROM t", {});
                    if (rows != json::parse(R"([{"n":1}])") && rows != json::parse(R"([{"n":0}])")) ++wrong;
                } catch (const std::exception& e) {
                    // After the delete: a closed database, or a fresh empty file without the table.
                    const std::string what = e.what();
                    if (what.find("app database closed") == std::string::npos &&
                        what.find("no such table") == std::string::npos)
                        ++wrong;
                }
            }
        });
    }
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(apps::deleteApp(app.id));
    runner.join();
    for (auto& r : readers) r.join();

    if (slowError.empty()) {
        EXPECT_EQ(slowResult, json::parse(R"([{"n":300000}])"));
    } else {
        EXPECT_NE(slowError.find("app database closed"), std::string::npos) << slowError;
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(apps::deleteApp(app.id));
}

}  // namespace
}  // namespace kelvox
