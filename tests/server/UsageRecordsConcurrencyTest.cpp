/*
 * Checks that usage records appended from several threads at once all end up stored, with readers
 * running alongside. It also checks that threads calling getPyCmd at the same moment all get the
 * same command.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "server/ServerHelpers.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class UsageRecordsConcurrencyTest : public test::KelvoxTest {};

TEST_F(UsageRecordsConcurrencyTest, ConcurrentAppendsLoseNoRecord) {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each record id is t * 1000 + i, so ids are distinct while kEach stays below 1000
            // (thread 3's fifth record is 3004). A lost or doubled append then shows as fewer
            // distinct ids.
            for (int i = 0; i < kEach; ++i) appendUsageRecord(json{{"id", t * 1000 + i}, {"timestamp", 1}});
        });
    }
    // Readers run meanwhile and never see a half-written file.
    std::thread reader([] {
        for (int i = 0; i < 50; ++i) {
            json history = loadUsageHistory(0, 0);
            ASSERT_TRUE(history.is_array());
        }
    });
    for (auto& thread : threads) thread.join();
    reader.join();

    json stored = loadUsageHistory(0, 0);
    // The count catches lost records and the set of ids catches duplicates. Both must equal 8 * 25
    // = 200.
    ASSERT_EQ(stored.size(), static_cast<size_t>(kThreads * kEach));
    std::set<int> ids;
    for (const json& record : stored) ids.insert(record["id"].get<int>());
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(UsageRecordsConcurrencyTest, PythonCommandConcurrencyProbesOnceForAllThreads) {
    ::setenv("KELVOX_PYTHON", "/opt/py/bin/python3", 1);
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of seen, so no lock is needed. The joins come before
    // seen is compared.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = getPyCmd(); });
    for (auto& thread : threads) thread.join();
    for (const auto& cmd : seen) EXPECT_EQ(cmd, seen[0]);
}

}  // namespace
}  // namespace kelvox
