#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <spdlog/spdlog.h>
#include <thread>
#include <vector>

#include "server/WorkerPool.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// 64 requests that hold their worker (as event streams do) must leave the
// other routes answering.
TEST(WorkerPoolConcurrencyTest, LongStreamsLeaveOrdinaryRoutesAnswering) {
    constexpr int kStreams = 64;
    httplib::Server server;
    server.new_task_queue = [] { return new WorkerPool(4, WorkerPool::kMaxThreads); };
    std::mutex mutex;
    std::condition_variable cv;
    int holding = 0;
    bool release = false;
    server.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(mutex);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        res.set_content("done", "text/plain");
    });
    server.Get("/quick", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listener([&] { server.listen_after_bind(); });

    // One request first: the HTTP library fills its function-local statics
    // on first use, in code the thread sanitizer cannot see into.
    {
        httplib::Client warmUp("127.0.0.1", port);
        ASSERT_TRUE(warmUp.Get("/quick"));
    }

    std::vector<std::thread> streams;
    std::vector<int> statuses(kStreams, 0);
    for (int i = 0; i < kStreams; ++i) {
        streams.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60, 0);
            auto res = client.Get("/stream");
            statuses[i] = res ? res->status : -1;
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding == kStreams; }));
    }
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    auto quick = client.Get("/quick");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "ok");

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (auto& t : streams) t.join();
    for (int status : statuses) EXPECT_EQ(status, 200);
    server.stop();
    listener.join();
}

TEST(WorkerPoolConcurrencyTest, ShutdownRunsQueuedTasksAndSurvivesThrowingOnes) {
    // The logger registry is made on first use, in code the thread sanitizer
    // cannot see into: make it here, before the workers log.
    spdlog::default_logger();
    std::atomic<int> ran{0};
    {
        WorkerPool pool(2, 3);
        for (int i = 0; i < 50; ++i) {
            pool.enqueue([&ran, i] {
                ++ran;
                if (i % 7 == 0) throw std::runtime_error("task failed");
            });
        }
        EXPECT_LE(pool.threadCount(), 3u);
        pool.shutdown();
        pool.enqueue([&ran] { ++ran; });  // after shutdown: dropped
    }
    EXPECT_EQ(ran.load(), 50);
}

// Workers added for a burst end once idle and are joined; the pool keeps its
// minimum and grows again for the next burst.
TEST(WorkerPoolConcurrencyTest, IdleWorkersBeyondTheMinimumEndAndThePoolGrowsAgain) {
    spdlog::default_logger();
    WorkerPool pool(2, 16, std::chrono::milliseconds(30));
    std::mutex mutex;
    std::condition_variable cv;
    int holding = 0;
    bool release = false;
    auto burst = [&](int tasks) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            holding = 0;
            release = false;
        }
        for (int i = 0; i < tasks; ++i) {
            pool.enqueue([&] {
                std::unique_lock<std::mutex> lock(mutex);
                ++holding;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            });
        }
        std::unique_lock<std::mutex> lock(mutex);
        const bool allRunning = cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding == tasks; });
        release = true;
        cv.notify_all();
        return allRunning;
    };
    auto shrinksTo = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pool.threadCount() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pool.threadCount() == count;
    };

    ASSERT_TRUE(burst(8));
    EXPECT_GE(pool.threadCount(), 8u);
    EXPECT_TRUE(shrinksTo(2));
    // The minimum stays through several idle periods, and the ended workers
    // are joined without waiting for a task (each holds its stack until then).
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(pool.threadCount(), 2u);
    EXPECT_EQ(pool.unjoinedCount(), 0u);

    ASSERT_TRUE(burst(6));
    EXPECT_GE(pool.threadCount(), 6u);
    EXPECT_TRUE(shrinksTo(2));
    pool.shutdown();
    EXPECT_EQ(pool.threadCount(), 0u);
}

}  // namespace
}  // namespace kelvox
