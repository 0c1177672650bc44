/*
 * Runs six threads against the shared Database at once and checks that no call threw or gave an
 * unexpected reply and that every insert landed. The even threads insert through
 * runConsoleStatement and then count rows. The odd threads insert through exec inside a savepoint.
 * The fixture calls init before each test and close after it, so the singleton is open only while
 * the test runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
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

// Console statements set and clear their authorizer on the shared connection
// while the server's own statements run: the server's savepoints (which the
// console refuses) must never meet the console's rules, and every row arrives.
TEST_F(DataRoutesConcurrencyTest, ConsoleStatementsAndServerStatementsShareTheConnectionSafely) {
    // Six threads of 25 inserts each, so the final count must be 150.
    constexpr int kThreads = 6, kEach = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied so each thread keeps its own index; failures is atomic because every thread
        // increments it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                try {
                    // Threads 0, 2 and 4 take the console path and threads 1, 3 and 5 the server
                    // path, so both kinds interleave for the whole run.
                    if (t % 2 == 0) {
                        json r = Database::instance().runConsoleStatement(
                            "INSERT INTO articles (id, title, created_at, updated_at) VALUES (?1, 'c', 1, 1)",
                            {id});
                        if (r != json{{"changes", 1}}) ++failures;
                        Database::instance().runConsoleStatement("SELECT COUNT(*) AS n FROM articles", {});
                    } else {
                        Database::instance().exec(
                            "SAVEPOINT server_step; INSERT INTO articles (id, title, created_at, updated_at) "
                            "VALUES ('" +
                            id + "', 's', 1, 1); RELEASE server_step;");
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Database::instance().queryOne("SELECT COUNT(*) AS n FROM articles")["n"], kThreads * kEach);
}

}  // namespace
}  // namespace kelvox
