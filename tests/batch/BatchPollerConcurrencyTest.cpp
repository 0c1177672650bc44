// The batch poller's threads: its loop, nudges from many threads and a stop
// that comes in the middle of them share the poller's state without races,
// and nothing polls after stop() has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "batch/BatchPoller.h"
#include "core/Database.h"
#include "core/StopToken.h"
#include "support/FakeBatchApi.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class BatchPollerConcurrencyTest : public test::KelvoxTest {};

TEST_F(BatchPollerConcurrencyTest, NudgesLoopAndStopConcurrency) {
    // One server thread and no kept connections: the HTTP library itself is
    // not instrumented.
    test::FakeXaiServer fake({}, test::FakeServerOptions{0, 1, 1});
    Database::instance().init();
    for (int i = 0; i < 5; ++i)
        Database::instance().execute(
            "INSERT INTO batches (id, name, created_at, updated_at) VALUES (?1, 'n', ?2, ?2)",
            {"b" + std::to_string(i), std::to_string(i)});
    setLoopTimeScaleForTesting(1000);
    BatchPoller& poller = BatchPoller::instance();
    const std::string base = fake.baseUrl() + "/v1";
    poller.setAuthSource([base] { return BatchAuth{"k", base}; });
    poller.start();

    std::atomic<bool> go{true};
    std::vector<std::thread> nudgers;
    for (int t = 0; t < 4; ++t)
        nudgers.emplace_back([&] {
            while (go) {
                poller.pollNow();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fake.batchApi().count("get") < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(fake.batchApi().count("get"), 20u);
    poller.stop();
    const std::size_t reads = fake.batchApi().count("get");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    go = false;
    for (auto& t : nudgers) t.join();
    EXPECT_EQ(fake.batchApi().count("get"), reads);
    EXPECT_FALSE(poller.running());
    setLoopTimeScaleForTesting(0);
    Database::instance().close();
}

}  // namespace
}  // namespace kelvox
