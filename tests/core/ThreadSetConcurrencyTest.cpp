// Threads of a ThreadSet are joined as they finish, not only at the next
// start, and joinAll waits for the ones still running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "core/ThreadSet.h"

namespace kelvox {
namespace {

bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ThreadSetConcurrencyTest, FinishedThreadsAreJoinedWithoutANewStart) {
    ThreadSet set;
    std::promise<void> release;
    std::shared_future<void> mayEnd = release.get_future().share();
    std::atomic<int> ended{0};
    for (int i = 0; i < 16; ++i) {
        set.start([&] {
            mayEnd.wait();
            ++ended;
        });
    }
    EXPECT_EQ(set.unjoinedCount(), 16u);
    release.set_value();
    // Only the last to finish waits for a start or joinAll.
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return ended == 16 && set.unjoinedCount() == 1; }));

    std::promise<void> releaseLate;
    std::shared_future<void> lateMayEnd = releaseLate.get_future().share();
    std::atomic<bool> lateDone{false};
    set.start([&] {
        lateMayEnd.wait();
        lateDone = true;
    });
    EXPECT_EQ(set.unjoinedCount(), 1u);  // the start joined the one left
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        releaseLate.set_value();
    });
    set.joinAll();
    EXPECT_TRUE(lateDone.load());
    EXPECT_EQ(set.unjoinedCount(), 0u);
    releaser.join();
}

}  // namespace
}  // namespace kelvox
